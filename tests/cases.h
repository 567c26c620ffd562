// Case structs that tables in more than one test file use. Each has a name
// field, by which CaseName names the test and named_case prints it.
#ifndef IMGSPILL_TESTS_CASES_H
#define IMGSPILL_TESTS_CASES_H

#include <functional>
#include <string>

#include "harness.h"

// GoogleTest finds the operator<< that prints a case by looking beside its
// type, so these structs stand in a namespace that holds one.
namespace shared_cases {
using named_case::operator<<;

// An input, and the image that the target must hold after a run on it. Both
// are made when the case runs, not when the table is built.
struct InputCase {
	const char *name;
	std::function<std::string()> input;
	std::function<std::string()> image;  // what the target must hold
};
}  // namespace shared_cases

using shared_cases::InputCase;

#endif
