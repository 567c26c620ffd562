#include "verdict.h"

#include <algorithm>
#include <cstdio>

namespace {

// At a cut that falls just where zlib fills a read request, zlib's reader
// stops without asking the decoder for what the last bits before the cut
// still hold: the rest of a match (up to 258 bytes) and what fewer than 8
// bits can encode (three more matches of 258), 1,032 bytes in all.
constexpr size_t undecoded_at_an_edge = 258 + 3 * 258;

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

// Why standard output and error are not the tool's own lines for the
// status it ended with, or "" if they are.
std::string not_its_own_lines(
    const Outcome &tool, const std::string &target, const std::string &in_path)
{
	switch (tool.status) {
	case 0:
		if (!tool.err.empty())
			return "status 0 with a message: " + tool.err;
		break;
	case 1:
		if (target.size() % chunk != 0)
			return "read failure left part of a chunk";
		if (!starts_with(tool.err, "imgspill: " + in_path + ": ") ||
		    tool.err.back() != '\n' ||
		    tool.err.find('\n') != tool.err.size() - 1)
			return "read failure message: " + tool.err;
		break;
	case 247:
		if (tool.err != "failed gzclose")
			return "status 247 message: " + tool.err;
		break;
	default:
		return "status " + std::to_string(tool.status) + ": " +
		    tool.err;
	}
	if (tool.out != progress(chunks_for(target.size())))
		return "standard output: " + tool.out.substr(0, 200);
	return "";
}

// What the tool did with a gzip input, set against what gzip makes of it.
Verdict against_gzip(const std::string &input, const Outcome &tool,
    const std::string &target, const std::string &in_path)
{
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

}  // namespace

Verdict check(
    const std::string &binary, const std::string &input, const TempDir &dir)
{
	const std::string in_path = dir.path("input");
	const std::string target_path = dir.path("target");
	write_file(in_path, input);
	remove(target_path.c_str());
	Launch how;
	how.program = binary;
	how.argv = {"imgspill", in_path, target_path};
	Outcome tool = launch(how);
	if (tool.timed_out)
		return {Kind::crash, "hang"};
	if (tool.signal != 0)
		return {Kind::crash,
		    "killed by signal " + std::to_string(tool.signal)};
	// A run that fails before opening the target leaves none; the status
	// check says so.
	const std::string target =
	    exists(target_path) ? read_file(target_path) : std::string();

	const std::string wrong_lines =
	    not_its_own_lines(tool, target, in_path);
	if (!wrong_lines.empty())
		return {Kind::disagreement, wrong_lines};
	if (has_magic(input))
		return against_gzip(input, tool, target, in_path);
	if (tool.status != 0)
		return {Kind::disagreement, "plain input failed: " + tool.err};
	if (target != input)
		return {
		    Kind::disagreement, "plain input not written unchanged"};
	return {Kind::agreement, ""};
}
