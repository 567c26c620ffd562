// Test fixtures made with zlib's compression calls: gzip members with any
// header, damaged members, and image-like data.
#ifndef IMGSPILL_TESTS_GZ_H
#define IMGSPILL_TESTS_GZ_H

#include <zlib.h>

#include <string>

struct GzHeader {
	std::string name;  // FNAME, if not empty
	std::string comment;  // FCOMMENT, if not empty
	std::string extra;  // FEXTRA, if not empty
	bool header_crc = false;
	bool text = false;
	unsigned long mtime = 0;
	int os = 3;  // Unix
};

// One complete gzip member holding data.
std::string gzip(const std::string &data, const GzHeader &header = {},
    int level = 1, int strategy = Z_DEFAULT_STRATEGY);

// A gzip member whose compressed data decode to prefix and then hit a block
// of the reserved type, which inflate rejects as "invalid block type".
std::string gzip_broken_after(const std::string &prefix);

// A gzip member holding data in one stored block, cut short right after its
// first keep bytes of data: a decoder gets exactly keep bytes from it and
// has no input left.
std::string stored_member_cut(const std::string &data, size_t keep);
// What completes a member made by stored_member_cut(data, keep): the rest of
// data, then the trailer (CRC-32 and length, little-endian).
std::string rest_of_stored_member(const std::string &data, size_t keep);

// How many leading bytes of member a decoder takes to deliver its first
// out bytes.
size_t input_for_output(const std::string &member, size_t out);

// What a gzip decoder can deliver from a member that may be cut short.
std::string gunzip_prefix(const std::string &member);

// Image-like bytes that differ from one position to the next, so that a
// chunk written at the wrong place or twice does not go unseen.
std::string pattern(size_t size, unsigned seed = 0);

// Bytes that do not compress.
std::string random_bytes(size_t size, unsigned seed);

#endif
