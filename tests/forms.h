// The image-like input that the xz, zstd and bzip2 fixtures are made from
// at build time (by make_image, with the real encoders), and what the tests
// need to know of those formats' layout to cut or damage them at a chosen
// place.
#ifndef IMGSPILL_TESTS_FORMS_H
#define IMGSPILL_TESTS_FORMS_H

#include <cstddef>
#include <string>

// Bytes laid out as a disk image is: runs of zeros, repeating structures
// and stretches that do not compress, changing every 64 KiB, so that an
// encoder makes blocks of every kind from them. The same size and seed
// give the same bytes.
std::string image_like(size_t size, unsigned seed);

// The two inputs of the fixtures: one well inside a chunk, and one a byte
// past a chunk's end.
constexpr size_t small_image_size = 3 * 1024 * 1024 + 5;
constexpr unsigned small_image_seed = 1;
constexpr size_t large_image_size = 10 * 1024 * 1024 + 1;
constexpr unsigned large_image_seed = 2;

// xz: a stream is a 12-byte header, blocks, an index and a 12-byte
// footer, which gives the index's size.
constexpr size_t xz_header_size = 12;
constexpr size_t xz_footer_size = 12;
size_t xz_index_size(const std::string &stream);
// The stream with its check ID set to id in the header's and the footer's
// stream flags, both CRC32s made anew: a stream of another check type,
// valid by the format, where id names a check of the same size (IDs 1 to 3
// have 4 bytes, 4 to 6 have 8, 10 to 12 have 32).
std::string xz_with_check(std::string stream, unsigned id);

// zstd: the size of a frame's header (magic number included), from its
// frame header descriptor.
size_t zstd_frame_header_size(const std::string &frame);
// A skippable frame of that magic number's low nibble, holding payload.
std::string zstd_skippable_frame(unsigned nibble, const std::string &payload);

// An empty 7z archive, as 7-Zip writes one: the 32-byte signature header
// alone, its CRCs filled in.
std::string empty_7z_archive();

#endif
