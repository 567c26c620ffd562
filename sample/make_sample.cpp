// Makes sample.img.gz: a small made-up disk image (a boot sector, a few text
// blocks and empty space, 25 MiB in all) for trying the tool on a file.
#include <zlib.h>

#include <cstdio>
#include <cstring>

static unsigned char block[1 << 20];

int main(int argc, char *argv[])
{
	if (argc != 2) {
		fputs("usage: make_sample OUTPUT.gz\n", stderr);
		return 2;
	}
	gzFile out = gzopen(argv[1], "wb9");
	if (out == nullptr) {
		fprintf(stderr, "make_sample: can't create %s\n", argv[1]);
		return 1;
	}
	constexpr int image_mib = 25;
	for (int mib = 0; mib < image_mib; mib++) {
		memset(block, 0, sizeof block);
		if (mib == 0) {
			block[510] = 0x55;  // boot sector signature
			block[511] = 0xAA;
		}
		snprintf(reinterpret_cast<char *>(block) + 4096, 64,
		    "imgspill sample image, megabyte %d of %d\n", mib + 1,
		    image_mib);
		if (gzwrite(out, block, sizeof block) != sizeof block) {
			fprintf(
			    stderr, "make_sample: can't write %s\n", argv[1]);
			return 1;
		}
	}
	if (gzclose(out) != Z_OK) {
		fprintf(stderr, "make_sample: can't finish %s\n", argv[1]);
		return 1;
	}
	return 0;
}
