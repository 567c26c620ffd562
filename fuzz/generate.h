// Inputs of many shapes for the differential check: members of several
// sizes and headers, empty members, bytes after the last member, plain
// files, and damaged versions of all (bit flips, cuts, splices, inserted and
// deleted bytes). A seed names the same inputs on every compiler and target.
#ifndef IMGSPILL_FUZZ_GENERATE_H
#define IMGSPILL_FUZZ_GENERATE_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

class Generator {
public:
	explicit Generator(uint64_t seed);
	// The next input: a whole one, or half the time a damaged one.
	std::string next();

private:
	std::mt19937_64 rng_;

	size_t below(uint64_t n);  // 0 to n - 1
	bool chance(unsigned percent);
	size_t size();  // of the data in one member
	std::string data(size_t n);  // n bytes of one of several kinds
	std::string member(size_t n);
	std::string cut_at_an_edge(size_t decoded_before);
	std::string trailing();  // what may follow the last member
	std::string whole();
	std::string damage(std::string s);
};

#endif
