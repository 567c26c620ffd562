// Differential check of imgspill against GNU gzip, a separate implementation
// of inflate. Generates gzip inputs of many shapes, damages some of them, runs
// the real binary onto a file and `gzip -dc` on the same input, and checks
// that the two agree:
//   - input without the gzip magic bytes: written unchanged, status 0;
//   - gzip decodes all of it (status 0, or 2 with only its trailing-garbage
//     warning): status 0 and the target equals gzip's output;
//   - gzip fails: imgspill fails with one of its own statuses, and the target
//     agrees with gzip's partial output as far as both go, in whole chunks
//     for damaged data.
// In every case standard output and standard error must be exactly the
// tool's own lines for the status it ended with.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gz.h"
#include "harness.h"

namespace {

// The binary under check: the one built beside this program, unless --tool
// names another (an older build, or one with a fault planted on purpose).
std::string tool_under_check;

// At a cut that falls just where zlib fills a read request, zlib's reader
// stops without asking the decoder for what the last bits before the cut
// still hold: the rest of a match (up to 258 bytes) and what fewer than 8
// bits can encode (three more matches of 258), 1,032 bytes in all.
constexpr size_t undecoded_at_an_edge = 258 + 3 * 258;

enum class Kind { agreement, difference, disagreement, crash };

struct Verdict {
	Kind kind;
	std::string why;
};

bool has_magic(const std::string &s)
{
	return s.size() >= 2 && s[0] == '\x1f' && s[1] == '\x8b';
}

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

// gzip's status 2 is a warning; only the trailing-garbage one means that
// the whole input was decoded.
bool gzip_decoded_all(const Outcome &g)
{
	if (g.status == 0)
		return true;
	if (g.status != 2)
		return false;
	size_t at = 0;
	while (at < g.err.size()) {
		size_t end = g.err.find('\n', at);
		if (end == std::string::npos)
			end = g.err.size();
		const std::string line = g.err.substr(at, end - at);
		if (!line.empty() &&
		    line.find("trailing garbage ignored") == std::string::npos)
			return false;
		at = end + 1;
	}
	return true;
}

// GNU gzip's own reading of the input at path.
Outcome gunzip_with_gzip(const std::string &path)
{
	Launch g;
	g.program = "gzip";
	g.argv = {"gzip", "-dc"};
	g.stdin_path = path;
	return launch(g);
}

// Differences between zlib and GNU gzip that are known and kept. Each has a
// named case in fuzz/regressions/.

std::string documented_difference(const std::string &input, const Outcome &tool,
    const Outcome &gzip, const std::string &target, const std::string &in_path)
{
	// The cut is reported, the target holds only what gzip decoded, and
	// gzip decoded at most what zlib leaves in the decoder at an edge.
	// (cut_where_a_read_is_filled.gz)
	if (tool.status == 247 &&
	    gzip.err.find("unexpected end of file") != std::string::npos &&
	    target.size() < gzip.out.size() &&
	    gzip.out.size() - target.size() <= undecoded_at_an_edge &&
	    starts_with(gzip.out, target))
		return "bytes left in the decoder at a cut where a read is "
		       "filled";
	// To gzip any single byte after the last member other than 0x00 is
	// the start of a member cut short; zlib needs the two magic bytes to
	// see a member and ignores it. gzip must decode the input without that
	// byte to exactly what the tool wrote, so that a real cut whose last
	// byte happens to be nonzero is not taken for one.
	// (lone_magic_byte_after_member.gz)
	if (tool.status == 0 && !input.empty() && input.back() != '\0' &&
	    gzip.err.find("unexpected end of file") != std::string::npos &&
	    starts_with(target, gzip.out)) {
		write_file(in_path, input.substr(0, input.size() - 1));
		const Outcome without = gunzip_with_gzip(in_path);
		if (gzip_decoded_all(without) && without.out == target)
			return "a single nonzero byte after the last member";
	}
	return "";
}

Verdict check(const std::string &input, const TempDir &dir)
{
	const std::string in_path = dir.path("input");
	const std::string target_path = dir.path("target");
	write_file(in_path, input);
	remove(target_path.c_str());
	Launch how;
	how.program = tool_under_check;
	how.argv = {"imgspill", in_path, target_path};
	Outcome tool = launch(how);
	if (tool.timed_out)
		return {Kind::crash, "hang"};
	if (tool.signal != 0)
		return {Kind::crash,
		    "killed by signal " + std::to_string(tool.signal)};
	// A run that fails before opening the target leaves none; the status
	// check below says so.
	const std::string target =
	    exists(target_path) ? read_file(target_path) : std::string();

	// The tool's own lines for the status it ended with.
	size_t chunks = chunks_for(target.size());
	switch (tool.status) {
	case 0:
		if (!tool.err.empty())
			return {Kind::disagreement,
			    "status 0 with a message: " + tool.err};
		break;
	case 1:
		if (target.size() % chunk != 0)
			return {Kind::disagreement,
			    "read failure left part of a chunk"};
		if (!starts_with(tool.err, "imgspill: " + in_path + ": ") ||
		    tool.err.back() != '\n' ||
		    tool.err.find('\n') != tool.err.size() - 1)
			return {Kind::disagreement,
			    "read failure message: " + tool.err};
		break;
	case 247:
		if (tool.err != "failed gzclose")
			return {Kind::disagreement,
			    "status 247 message: " + tool.err};
		break;
	default:
		return {Kind::disagreement,
		    "status " + std::to_string(tool.status) + ": " + tool.err};
	}
	if (tool.out != progress(chunks))
		return {Kind::disagreement,
		    "standard output: " + tool.out.substr(0, 200)};

	if (!has_magic(input)) {
		if (tool.status != 0)
			return {Kind::disagreement,
			    "plain input failed: " + tool.err};
		if (target != input)
			return {Kind::disagreement,
			    "plain input not written unchanged"};
		return {Kind::agreement, ""};
	}

	Outcome gzip = gunzip_with_gzip(in_path);
	if (gzip.signal != 0 || gzip.timed_out)
		return {Kind::disagreement, "gzip itself did not finish"};

	const std::string difference =
	    documented_difference(input, tool, gzip, target, in_path);
	if (!difference.empty())
		return {Kind::difference, difference};
	if (gzip_decoded_all(gzip)) {
		if (tool.status != 0)
			return {Kind::disagreement,
			    "gzip decodes it, imgspill ends with " +
				std::to_string(tool.status) + ": " + tool.err};
		if (target != gzip.out)
			return {Kind::disagreement,
			    "target differs from gzip's output"};
		return {Kind::agreement, ""};
	}
	if (tool.status == 0)
		return {Kind::disagreement,
		    "gzip fails (" + gzip.err.substr(0, 120) +
			"), imgspill reports success"};
	// Cut short with nothing damaged before the cut: the target holds all
	// that gzip decoded up to the cut. zlib decodes the last symbols whose
	// bits are all there, where gzip wants a few bits of lookahead, so the
	// target may hold a byte or two more.
	if (tool.status == 247 &&
	    gzip.err.find("unexpected end of file") != std::string::npos &&
	    !starts_with(target, gzip.out))
		return {Kind::disagreement,
		    "cut input: target lacks some of what gzip decoded up to "
		    "the cut"};
	const size_t common = std::min(target.size(), gzip.out.size());
	if (target.compare(0, common, gzip.out, 0, common) != 0)
		return {Kind::disagreement,
		    "target and gzip's partial output differ"};
	return {Kind::agreement, ""};
}

// Inputs of many shapes: members of several sizes and headers, empty members,
// bytes after the last member, plain files, and damaged versions of all.
class Generator {
public:
	explicit Generator(uint64_t seed)
	    : rng_(seed)
	{
	}

	std::string next()
	{
		std::string input = whole();
		if (chance(50) && !input.empty())
			input = damage(input);
		return input;
	}

private:
	std::mt19937_64 rng_;

	// Drawn from 64 bits on every target, so that a seed names the same
	// inputs everywhere; every bound here is a size, or a number that
	// fits one.
	size_t below(uint64_t n)
	{
		return static_cast<size_t>(n == 0 ? 0 : rng_() % n);
	}
	bool chance(unsigned percent) { return below(100) < percent; }

	size_t size()
	{
		const uint64_t r = below(100);
		if (r < 8)
			return 0;
		if (r < 20)
			return 1 + below(16);
		if (r < 60)
			return 17 + below(4096);
		if (r < 90)
			return 4097 + below(256 * 1024);
		if (r < 98)
			return 256 * 1024 + below(2 * mib);
		// Around the chunk size: a chunk less, at and past one or two.
		return (1 + below(2)) * chunk + below(3) - 1;
	}

	std::string data(size_t n)
	{
		switch (below(5)) {
		case 0:
			return random_bytes(n, static_cast<unsigned>(rng_()));
		case 1:
			return pattern(n, static_cast<unsigned>(below(256)));
		case 2:
			return std::string(n, '\0');
		case 3: {
			// Text with repeats at many distances.
			static const char *words[] = {"boot ", "root ",
			    "sector ", "partition ", "\n", "0000 ", "ext4 ",
			    "fat32 "};
			std::string s;
			while (s.size() < n)
				s += words[below(8)];
			s.resize(n);
			return s;
		}
		default: {
			std::string s =
			    random_bytes(n, static_cast<unsigned>(rng_()));
			for (size_t i = 0; i < n; i++)
				s[i] = static_cast<char>(s[i] & 0x03);
			return s;
		}
		}
	}

	// One member holding n bytes.
	std::string member(size_t n)
	{
		GzHeader h;
		if (chance(30))
			h.name = "disk" + std::to_string(below(1000)) + ".img";
		if (chance(15))
			h.comment = "made for a test";
		if (chance(15))
			h.extra = std::string("AB\x03\x00xyz", 7);
		h.header_crc = chance(20);
		h.text = chance(10);
		h.mtime = static_cast<unsigned long>(below(1ULL << 32));
		h.os = static_cast<int>(below(14));
		static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED,
		    Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
		// Large members compress fast, so that the run stays short.
		const int level = n > mib ? 1 : static_cast<int>(below(10));
		// Each draw in a statement of its own: the order in which a
		// call's arguments are evaluated differs between compilers and
		// targets, and a seed must name the same inputs everywhere.
		const int strategy = strategies[below(5)];
		const std::string content = data(n);
		return gzip(content, h, level, strategy);
	}

	// A member cut short where zlib's reader is most likely to miss the
	// cut: in the trailer, or just where the decoded bytes fill a read
	// request, the 16 KiB that the first read of a member goes through or
	// the end of a chunk of the stream (decoded_before bytes precede the
	// member). The cut lands on the edge or one byte to either side.
	std::string cut_at_an_edge(size_t decoded_before)
	{
		const uint64_t where = below(3);
		if (where == 0) {
			const std::string m = member(size());
			const size_t short_by = 1 + below(8);
			return m.substr(
			    0, m.size() - std::min(m.size(), short_by));
		}
		size_t edge = 16 * 1024;
		if (where == 2)
			edge = chunk - decoded_before % chunk;
		const size_t extra = below(64 * 1024);
		const std::string m = member(edge + extra);
		const size_t at = input_for_output(m, edge);
		const size_t side = below(3);
		return m.substr(0, std::min(m.size(), at + side - 1));
	}

	std::string trailing()
	{
		switch (below(8)) {
		case 0:
			return std::string(1 + below(1000), '\0');
		case 1:
			return "junk after the image\n";
		case 2:
			return chance(50)
			    ? std::string("\x1f")
			    : std::string(1, static_cast<char>(below(256)));
		case 3:
			return std::string("\x1f\x8b", 2);
		case 4:
			return std::string("\x1f\x8b\x09\x00", 4) +
			    std::string(12, '\0');
		case 5:
			return std::string("\x1f\x8b\x08\xff", 4) +
			    std::string(12, '\0');
		default:
			return "";
		}
	}

	std::string whole()
	{
		const uint64_t r = below(100);
		if (r < 8) {
			// Not compressed: must come through unchanged.
			std::string s = data(size());
			if (s.size() >= 2 && s[0] == '\x1f' && s[1] == '\x8b')
				s[1] = '\x8a';
			return s;
		}
		if (r < 11)
			return std::string(1, static_cast<char>(below(256)));
		std::string s;
		size_t decoded = 0;
		const uint64_t members = 1 + below(chance(70) ? 1 : 4);
		for (uint64_t i = 0; i < members; i++) {
			if (chance(10))
				s += gzip("");
			const size_t n = size();
			s += member(n);
			decoded += n;
		}
		if (chance(12))
			return s + cut_at_an_edge(decoded);
		if (chance(30))
			s += trailing();
		return s;
	}

	std::string damage(std::string s)
	{
		const uint64_t steps = 1 + below(3);
		for (uint64_t i = 0; i < steps && !s.empty(); i++) {
			switch (below(6)) {
			case 0: {
				// Bit flips, often in the header or the
				// trailer.
				const uint64_t flips = 1 + below(8);
				for (uint64_t f = 0; f < flips; f++) {
					size_t at = below(s.size());
					if (chance(30))
						at = below(std::min<size_t>(
						    s.size(), 24));
					else if (chance(30))
						at = s.size() - 1 -
						    below(std::min<size_t>(
							s.size(), 8));
					s[at] = static_cast<char>(
					    s[at] ^ (1 << below(8)));
				}
				break;
			}
			case 1:
				s.resize(below(s.size()));
				break;
			case 2: {
				// Spliced: the head of this one, the tail of
				// another.
				const std::string other = whole();
				const size_t head = below(s.size() + 1);
				const size_t tail = below(other.size() + 1);
				s = s.substr(0, head) + other.substr(tail);
				break;
			}
			case 3: {
				const size_t at = below(s.size() + 1);
				const size_t n = 1 + below(16);
				const auto seed = static_cast<unsigned>(rng_());
				s.insert(at, random_bytes(n, seed));
				break;
			}
			case 4: {
				const size_t at = below(s.size());
				s.erase(at,
				    1 +
					below(std::min<size_t>(
					    16, s.size() - at)));
				break;
			}
			default: {
				const size_t at = below(s.size());
				s[at] = chance(50) ? '\0' : '\xff';
				break;
			}
			}
		}
		return s;
	}
};

struct Tally {
	uint64_t tried = 0, agreements = 0, differences = 0, disagreements = 0,
		 crashes = 0;
	std::map<std::string, uint64_t> by_difference;
};

void record(Tally &tally, const Verdict &v, const std::string &input,
    const std::string &name, const std::string &save_dir)
{
	tally.tried++;
	switch (v.kind) {
	case Kind::agreement:
		tally.agreements++;
		return;
	case Kind::difference:
		tally.differences++;
		tally.by_difference[v.why]++;
		return;
	case Kind::disagreement:
		tally.disagreements++;
		break;
	case Kind::crash:
		tally.crashes++;
		break;
	}
	const char *label = v.kind == Kind::crash ? "crash" : "disagreement";
	std::string saved;
	if (!save_dir.empty()) {
		mkdir(save_dir.c_str(), 0755);
		saved = save_dir + "/" + label + "-" +
		    std::to_string(tally.tried) + ".bin";
		write_file(saved, input);
	}
	printf("%s: %s: %s%s%s\n", label, name.c_str(), v.why.c_str(),
	    saved.empty() ? "" : ", saved as ", saved.c_str());
	fflush(stdout);
}

void collect(const std::string &path, std::vector<std::string> &files)
{
	DIR *d = opendir(path.c_str());
	if (d == nullptr) {
		files.push_back(path);
		return;
	}
	std::vector<std::string> names;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.' && strcmp(e->d_name, "README.md") != 0)
			names.push_back(path + "/" + e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	files.insert(files.end(), names.begin(), names.end());
}

[[noreturn]] void usage()
{
	fputs(
	    "usage: imgspill_differential [--tool PATH] [--seed N] [--skip N] "
	    "[--count N | --seconds N] [--save DIR]\n"
	    "       imgspill_differential [--tool PATH] --replay "
	    "FILE_OR_DIR...\n"
	    "Without --count, runs for --seconds (600 by default).\n",
	    stderr);
	exit(2);
}

}  // namespace

int main(int argc, char *argv[])
{
	uint64_t seed = 1, count = 0, seconds = 600, skip = 0;
	std::string save_dir = "differential-findings";
	std::vector<std::string> replay;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&]() -> std::string {
			if (i + 1 >= argc)
				usage();
			return argv[++i];
		};
		if (a == "--seed")
			seed = std::stoull(value());
		else if (a == "--skip")
			skip = std::stoull(value());
		else if (a == "--count")
			count = std::stoull(value());
		else if (a == "--seconds")
			seconds = std::stoull(value());
		else if (a == "--tool")
			tool_under_check = value();
		else if (a == "--save")
			save_dir = value();
		else if (a == "--replay") {
			while (i + 1 < argc)
				collect(argv[++i], replay);
		} else
			usage();
	}

	struct stat st;
	TempDir dir(stat("/dev/shm", &st) == 0 ? "/dev/shm" : "");
	Tally tally;
	if (!replay.empty()) {
		for (const auto &file : replay) {
			const std::string input = read_file(file);
			record(tally, check(input, dir), input, file, "");
		}
	} else {
		// --skip makes a slice of a seed's inputs, so that one run can
		// be shared among several processes.
		Generator gen(seed);
		for (uint64_t n = 0; n < skip; n++)
			gen.next();
		const auto end = std::chrono::steady_clock::now() +
		    std::chrono::seconds(seconds);
		for (uint64_t n = 0;
		     count != 0 ? n < count
				: std::chrono::steady_clock::now() < end;
		     n++) {
			const std::string input = gen.next();
			record(tally, check(input, dir), input,
			    "input " + std::to_string(skip + n + 1) +
				" of seed " + std::to_string(seed),
			    save_dir);
		}
	}
	printf("inputs tried: %llu, agreements: %llu, documented differences: "
	       "%llu, "
	       "disagreements: %llu, crashes: %llu\n",
	    static_cast<unsigned long long>(tally.tried),
	    static_cast<unsigned long long>(tally.agreements),
	    static_cast<unsigned long long>(tally.differences),
	    static_cast<unsigned long long>(tally.disagreements),
	    static_cast<unsigned long long>(tally.crashes));
	for (const auto &[why, n] : tally.by_difference)
		printf("  %s: %llu\n", why.c_str(),
		    static_cast<unsigned long long>(n));
	return tally.disagreements == 0 && tally.crashes == 0 ? 0 : 1;
}
