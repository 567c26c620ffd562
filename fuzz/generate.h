// Inputs of many shapes for the differential check, in one form: gzip
// members of several sizes and headers, empty members, bytes after the last
// member, plain files; or xz streams, zstd frames or bzip2 streams, one or
// several, with xz padding and zstd skippable frames between them and
// bytes after the last; and damaged versions of all (bit flips, cuts,
// splices, inserted and deleted bytes). A seed and a form name the same
// inputs on every compiler and target.
#ifndef IMGSPILL_FUZZ_GENERATE_H
#define IMGSPILL_FUZZ_GENERATE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode.h"

class Generator {
public:
	explicit Generator(uint64_t seed, Form form = Form::gzip);
	// The next input: a whole one, or half the time a damaged one.
	std::string next();

private:
	std::mt19937_64 rng_;
	Form form_;

	size_t below(uint64_t n);  // 0 to n - 1
	bool chance(unsigned percent);
	size_t size();  // of the data in one member
	std::string data(size_t n);  // n bytes of one of several kinds
	std::string member(size_t n);
	std::string cut_at_an_edge(size_t decoded_before);
	std::string trailing();  // what may follow the last member
	std::string whole();
	// The same for xz, zstd and bzip2.
	std::string stream(size_t n);  // one stream or frame holding n bytes
	std::string stream_cut_at_an_edge(size_t decoded_before);
	std::string after_the_last_stream();
	std::string near_magic();  // the form's magic, one byte off
	// What the tool refuses or cannot verify where a stream of the form
	// was expected: an xz stream whose check liblzma cannot make, a
	// refused form behind zstd skippable frames, a web page.
	std::string not_a_verifiable_image();
	std::string web_page();
	std::string whole_streams();
	std::string damage(std::string s);
	// zip, 7z and tar archives made by the real archivers, and their
	// damage (archive_generate.cpp).
	std::string archive_whole();
	std::string archive_damage(std::string s);
};

// Every first bytes of xz, zstd (a frame or a skippable frame) and bzip2 (a
// block or an empty stream), with one byte one up or one down (for the
// skippable frame's first byte, its high nibble), each followed by plain
// bytes: inputs in no form, to be written unchanged.
std::vector<std::string> near_magic_inputs();

#endif
