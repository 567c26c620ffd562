// Writes the image-like input that the form fixtures are encoded from:
//	make_image FILE SIZE SEED
#include <cstdio>
#include <cstdlib>
#include <string>

#include "forms.h"

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: make_image FILE SIZE SEED\n");
		return 2;
	}
	const std::string bytes = image_like(strtoul(argv[2], nullptr, 10),
	    static_cast<unsigned>(strtoul(argv[3], nullptr, 10)));
	FILE *out = fopen(argv[1], "wb");
	if (out == nullptr ||
	    fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
	    fclose(out) != 0) {
		perror(argv[1]);
		return 1;
	}
	return 0;
}
