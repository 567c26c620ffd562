#include "verdict.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "archive_verdict.h"
#include "encode.h"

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

bool begins(const std::string &s, const char *bytes, size_t n)
{
	return s.size() >= n && s.compare(0, n, bytes, n) == 0;
}

// The forms decoded by a library of their own, told as the tool tells them
// by their first bytes, each with the program that is the reference.
struct OtherForm {
	Form form;
	const char *name;  // as the tool names it in messages
	const char *program;  // decodes it with -dc
	// What the program says of an input that ends inside a stream.
	const char *cut_text;
	// Whether the tool names a fault of its data so.
	bool (*says)(const std::string &what);
	// What the program says of corrupt data, and the tool then.
	const char *corrupt_text;
	const char *corrupt_words;
};

bool one_of(const std::string &what, std::initializer_list<const char *> texts)
{
	for (const char *text : texts)
		if (what == text)
			return true;
	return false;
}
// The tool's words for an xz check that liblzma cannot make, or "" if what
// is not that.
std::string unverifiable_check(const std::string &what)
{
	for (unsigned id = 1; id <= 15; id++)
		if (what ==
		    "integrity check type " + std::to_string(id) +
			" is not supported, so the image cannot be verified")
			return what;
	return "";
}
// liblzma's codes, as the tool words them.
bool xz_says(const std::string &what)
{
	return one_of(what,
		   {"not an xz stream", "compressed data is corrupt",
		       "unsupported options", "out of memory",
		       "internal error"}) ||
	    !unverifiable_check(what).empty();
}
// libzstd's own texts: anything but none.
bool zstd_says(const std::string &what)
{
	return !what.empty();
}
bool bzip2_says(const std::string &what)
{
	return one_of(what, {"data integrity error", "out of memory"});
}
const OtherForm other_forms[] = {
    {Form::xz, "xz", "xz", "Unexpected end of input", xz_says,
	"Compressed data is corrupt", "compressed data is corrupt"},
    {Form::zstd, "zstd", "zstd", "premature end", zstd_says, nullptr, nullptr},
    {Form::bzip2, "bzip2", "bzip2", "Compressed file ends unexpectedly",
	bzip2_says, "Data integrity error", "data integrity error"},
};

const OtherForm *other_form_of(const std::string &s)
{
	const auto at = [&](size_t i) {
		return static_cast<unsigned char>(s[i]);
	};
	if (begins(s,
		"\xfd"
		"7zXZ\0",
		6))
		return &other_forms[0];
	if (begins(s, "\x28\xb5\x2f\xfd", 4) ||
	    (s.size() >= 4 && (at(0) & 0xf0) == 0x50 &&
		begins(s.substr(1), "\x2a\x4d\x18", 3)))
		return &other_forms[1];
	if (begins(s, "BZh", 3) && s.size() >= 10 && at(3) >= '1' &&
	    at(3) <= '9' &&
	    (s.compare(4, 6, "\x31\x41\x59\x26\x53\x59") == 0 ||
		s.compare(4, 6, "\x17\x72\x45\x38\x50\x90") == 0))
		return &other_forms[2];
	return nullptr;
}

// The forms that the tool refuses to write, by their first bytes, with the
// words its message uses.
const char *refused_form_of(const std::string &s)
{
	static const struct {
		const char *magic;
		size_t length;
		const char *what;
	} refused[] = {
	    {"\x04\x22\x4d\x18", 4, "lz4 data"},
	    {"\x02\x21\x4c\x18", 4, "lz4 data"},
	    {"LZIP", 4, "lzip data"},
	    {"\x89LZO\0\r\n\x1a\n", 9, "lzop data"},
	    {"\x1f\x9d", 2, "compress (.Z) data"},
	};
	for (const auto &r : refused)
		if (begins(s, r.magic, r.length))
			return r.what;
	// The legacy .lzma header as its encoders write it.
	if (s.size() >= 13 && s[0] == '\x5d' && s[1] == '\0' &&
	    (s[12] == '\0' || s.compare(5, 8, std::string(8, '\xff')) == 0))
		return "legacy lzma data";
	return nullptr;
}

// Behind zstd skippable frames, a zip or 7z archive is refused too: the
// tool reads archives only where they begin the input.
const char *refused_behind_frames(const std::string &s)
{
	if (begins(s, "PK\x03\x04", 4) || begins(s, "PK\x05\x06", 4) ||
	    begins(s, "PK\x07\x08", 4))
		return "a zip archive";
	if (begins(s, "7z\xbc\xaf\x27\x1c", 6))
		return "a 7z archive";
	return refused_form_of(s);
}

// Where a zstd input begins with skippable frames (or frames that hold
// nothing), what follows them; "" if it does not.
std::string after_empty_zstd_frames(const std::string &s)
{
	size_t at = 0;
	for (;;) {
		const std::string rest = s.substr(at);
		if (rest.size() >= 8 &&
		    (static_cast<unsigned char>(rest[0]) & 0xf0) == 0x50 &&
		    rest.compare(1, 3, "\x2a\x4d\x18") == 0) {
			uint64_t length = 0;
			for (size_t i = 0; i < 4; i++)
				length |= uint64_t{static_cast<unsigned char>(
					      rest[4 + i])}
				    << (8 * i);
			if (length > rest.size() - 8)
				return "";
			at += 8 + static_cast<size_t>(length);
			continue;
		}
		const size_t frame =
		    ZSTD_findFrameCompressedSize(rest.data(), rest.size());
		if (ZSTD_isError(frame) ||
		    ZSTD_getFrameContentSize(rest.data(), rest.size()) != 0)
			return at == 0 ? "" : rest;
		at += frame;
	}
}

// Whether the input begins as a web page: "<!DOCTYPE html" or "<html" in
// any case, after a UTF-8 byte-order mark and white space.
bool is_web_page(const std::string &s)
{
	size_t at = s.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
	while (at < s.size() && strchr(" \t\n\r\f\v", s[at]) != nullptr &&
	    s[at] != '\0')
		at++;
	const auto tag = [&](const std::string &t) {
		if (s.size() - at < t.size())
			return false;
		for (size_t i = 0; i < t.size(); i++)
			if (tolower(static_cast<unsigned char>(s[at + i])) !=
			    tolower(static_cast<unsigned char>(t[i])))
				return false;
		return true;
	};
	return tag("<!DOCTYPE html") || tag("<html");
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
std::string not_its_own_lines(const Outcome &tool, const std::string &target,
    const std::string &in_path, const OtherForm *form)
{
	const std::string begin = "imgspill: " + in_path + ": " +
	    (form != nullptr ? std::string(form->name) + ": " : "");
	switch (tool.status) {
	case 0:
		if (!tool.err.empty())
			return "status 0 with a message: " + tool.err;
		break;
	case 1:
		if (target.size() % chunk != 0)
			return "read failure left part of a chunk";
		// A stream whose first bytes decode to a tar header is read
		// as a tar, though the program may write none of it (a zstd
		// frame of one block with a wrong checksum): libarchive's
		// words then.
		if (starts_with(tool.err, "imgspill: " + in_path + ": tar: ") &&
		    tool.err.find('\n') == tool.err.size() - 1)
			break;
		if (!starts_with(tool.err, begin) || tool.err.back() != '\n' ||
		    tool.err.find('\n') != tool.err.size() - 1)
			return "read failure message: " + tool.err;
		if (form != nullptr &&
		    !form->says(tool.err.substr(
			begin.size(), tool.err.size() - begin.size() - 1)))
			return "read failure message: " + tool.err;
		break;
	case 247:
		if (tool.err !=
		    (form == nullptr ? std::string("failed gzclose")
				     : std::string("Error: the image is cut "
						   "short inside its ") +
				form->name + " data.\n"))
			return "status 247 message: " + tool.err;
		break;
	case 251:
		// Refused at the first read, before anything is written.
		if (!target.empty())
			return "refused, but the target was written";
		if (tool.out != "" && tool.out != progress(0))
			return "refused, standard output: " +
			    tool.out.substr(0, 200);
		return "";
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

// What the tool did with an xz, zstd or bzip2 input, set against what the
// form's own program makes of it.
Verdict against_reference(const OtherForm &form, const Outcome &tool,
    const std::string &target, const std::string &in_path)
{
	Launch how;
	how.program = form.program;
	how.argv = {form.program, "-dc"};
	// zstd takes windows up to 2^27 unless told more; the tool takes the
	// largest that its build can address: 2^31, or 2^30 on a 32-bit
	// build.
	if (form.form == Form::zstd)
		how.argv.push_back(sizeof(void *) == 4 ? "--memory=1024MB"
						       : "--memory=2048MB");
	how.stdin_path = in_path;
	const Outcome ref = launch(how);
	if (ref.signal != 0 || ref.timed_out)
		return {Kind::disagreement,
		    std::string(form.program) + " itself did not finish"};
	const std::string named = std::string(form.program) + " -dc";
	// A stream whose check liblzma cannot make: xz warns, decodes it
	// unverified and exits 2 (1 if it also fails); the tool fails with
	// status 1, in the chunk in which that stream begins, so that what it
	// wrote is whole chunks of what xz decoded.
	if (form.form == Form::xz &&
	    ref.err.find("Unsupported type of integrity check") !=
		std::string::npos) {
		const std::string begin = "imgspill: " + in_path + ": xz: ";
		const bool said = tool.status == 1 &&
		    tool.err.size() > begin.size() &&
		    !unverifiable_check(tool.err.substr(begin.size(),
					    tool.err.size() - begin.size() - 1))
			 .empty();
		if (!said && ref.status == 2)
			return {Kind::disagreement,
			    named +
				" cannot verify a check, imgspill ends "
				"with " +
				std::to_string(tool.status) + ": " + tool.err};
		if (said && !starts_with(ref.out, target))
			return {Kind::disagreement,
			    "target is not what " + named + " decoded"};
		if (said)
			return {Kind::agreement, ""};
	}
	if (ref.status == 0) {
		if (tool.status != 0)
			return {Kind::disagreement,
			    named + " decodes it, imgspill ends with " +
				std::to_string(tool.status) + ": " + tool.err};
		if (target != ref.out)
			return {Kind::disagreement,
			    "target differs from " + named + "'s output"};
		return {Kind::agreement, ""};
	}
	const std::string said = ref.err.substr(0, 160);
	if (tool.status == 0)
		return {Kind::disagreement,
		    named + " fails (" + said + "), imgspill reports success"};
	if (tool.status == 251)
		return {Kind::disagreement,
		    named + " fails (" + said + "), imgspill refuses it"};
	// What the tool wrote agrees with what the program decoded as far
	// as both go: the tool writes only whole chunks before corrupt data,
	// and at a cut all it decoded.
	const size_t common = std::min(target.size(), ref.out.size());
	if (target.compare(0, common, ref.out, 0, common) != 0)
		return {Kind::disagreement,
		    "target and " + named + "'s partial output differ"};
	const bool ref_cut = ref.err.find(form.cut_text) != std::string::npos;
	// Data that the program finds corrupt are corrupt to the tool too,
	// in its own words.
	if (tool.status == 1 && form.corrupt_text != nullptr &&
	    ref.err.find(form.corrupt_text) != std::string::npos &&
	    tool.err.find(std::string(": ") + form.name + ": " +
		form.corrupt_words + "\n") == std::string::npos)
		return {Kind::disagreement,
		    named + " finds the data corrupt, imgspill says " +
			tool.err};
	if (tool.status == 247 && !ref_cut) {
		// Bytes after the last stream too few to be told from a
		// stream cut short: the tool says cut, the program that they
		// are no stream; both fail, and everything before them is
		// written.
		if (target == ref.out)
			return {Kind::difference,
			    "too few bytes after the last stream to tell from "
			    "a cut"};
		return {Kind::disagreement,
		    "imgspill says cut, " + named + " " + said};
	}
	if (tool.status == 1 && ref_cut)
		return {Kind::disagreement,
		    "imgspill says corrupt (" + tool.err + "), " + named +
			" that the input ends inside a stream"};
	if (tool.status == 247 && !starts_with(target, ref.out))
		return {Kind::disagreement,
		    "cut input: target lacks some of what " + named +
			" decoded up to the cut"};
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

	// zip, 7z and tar archives, also a tar inside a decoded form, are
	// read: set against bsdtar.
	if (const char *archive = archive_form(input, dir))
		return against_archive(
		    binary, input, archive, tool, target, dir);
	const OtherForm *form = other_form_of(input);
	const std::string wrong_lines =
	    not_its_own_lines(tool, target, in_path, form);
	if (!wrong_lines.empty())
		return {Kind::disagreement, wrong_lines};
	if (const char *what = refused_form_of(input)) {
		const std::string refusal = "Error: \"" + in_path +
		    "\" holds " + what +
		    ", not a disk image: unpack it first.\n";
		if (tool.status != 251 || tool.err != refusal ||
		    !tool.out.empty())
			return {Kind::disagreement,
			    std::string("not refused as ") + what + ": " +
				std::to_string(tool.status) + ": " + tool.err};
		return {Kind::agreement, ""};
	}
	// A refused form behind zstd skippable frames is refused too, at
	// the first read.
	const char *behind = form == &other_forms[1]
	    ? refused_behind_frames(after_empty_zstd_frames(input))
	    : nullptr;
	if (behind != nullptr) {
		const std::string refusal = "Error: \"" + in_path +
		    "\" holds " + behind +
		    ", not a disk image: unpack it first.\n";
		if (tool.status != 251 || tool.err != refusal ||
		    tool.out != progress(0))
			return {Kind::disagreement,
			    std::string("not refused as ") + behind +
				" behind skippable frames: " +
				std::to_string(tool.status) + ": " + tool.err};
		return {Kind::agreement, ""};
	}
	// A web page is no image, whatever its name: refused before the
	// target is opened. (The inputs here are named without a suffix,
	// so no name promises a form.)
	if (form == nullptr && !has_magic(input) && is_web_page(input)) {
		const std::string refusal = "Error: \"" + in_path +
		    "\" is a web page, not a disk image: the download "
		    "failed.\n";
		if (tool.status != 251 || tool.err != refusal ||
		    !tool.out.empty())
			return {Kind::disagreement,
			    "web page not refused: " +
				std::to_string(tool.status) + ": " + tool.err};
		return {Kind::agreement, ""};
	}
	// Every refusal left is one of the above.
	if (tool.status == 251)
		return {Kind::disagreement, "refused: " + tool.err};
	if (has_magic(input))
		return against_gzip(input, tool, target, in_path);
	if (form != nullptr)
		return against_reference(*form, tool, target, in_path);
	if (tool.status != 0)
		return {Kind::disagreement, "plain input failed: " + tool.err};
	if (target != input)
		return {
		    Kind::disagreement, "plain input not written unchanged"};
	return {Kind::agreement, ""};
}
