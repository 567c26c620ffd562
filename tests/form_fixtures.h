// Where the form fixtures that the build makes (fixtures.cmake) are, why
// one is missing (its encoder was not found when configuring), and the
// images they are made from.
#ifndef IMGSPILL_TESTS_FORM_FIXTURES_H
#define IMGSPILL_TESTS_FORM_FIXTURES_H

#include <string>

#include "forms.h"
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

// The two image-like inputs that the fixtures are made from (forms.h).
inline const std::string &small_image()
{
	static const std::string image =
	    image_like(small_image_size, small_image_seed);
	return image;
}

inline const std::string &large_image()
{
	static const std::string image =
	    image_like(large_image_size, large_image_seed);
	return image;
}

#endif
