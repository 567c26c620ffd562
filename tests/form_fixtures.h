// Where the form fixtures that the build makes (fixtures.cmake) are, and
// why one is missing: its encoder was not found when configuring.
#ifndef IMGSPILL_TESTS_FORM_FIXTURES_H
#define IMGSPILL_TESTS_FORM_FIXTURES_H

#include <string>

#include "harness.h"

inline std::string fixture_path(const std::string &name)
{
	return std::string(FORMS_DIR) + "/" + name;
}

inline std::string why_no_fixture(const std::string &name)
{
	return exists(fixture_path(name)) ? ""
					  : "the fixture " + name +
		" was not made: its encoder was not found when configuring";
}

#endif
