// The verdict on a zip, 7z or tar input (bare, or a tar inside gzip, xz,
// zstd or bzip2), read by the tool from a file and through a pipe, set
// against libarchive's own program reading it the same way: `bsdtar -tf`
// lists the entries, `bsdtar -xOf INPUT NAME` writes the image's bytes.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>

#include "archive_verdict.h"

namespace {

bool begins(const std::string &s, const char *bytes, size_t n)
{
	return s.size() >= n && s.compare(0, n, bytes, n) == 0;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix)
{
	return s.size() >= suffix.size() &&
	    s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A v7 header: no magic, a checksum of its 512 bytes (the field counted as
// spaces) in octal at 148, and a name.
bool is_v7_tar(const std::string &s)
{
	if (s.size() < 512 || s[0] == '\0')
		return false;
	unsigned long sum = 0;
	for (size_t i = 0; i < 512; i++)
		sum += i >= 148 && i < 156 ? ' '
					   : static_cast<unsigned char>(s[i]);
	size_t at = 148;
	while (at < 156 && s[at] == ' ')
		at++;
	unsigned long stored = 0;
	size_t digits = 0;
	for (; at < 156 && s[at] >= '0' && s[at] <= '7'; at++, digits++)
		stored = stored * 8 + static_cast<unsigned long>(s[at] - '0');
	const bool ended = at == 156 || s[at] == '\0' || s[at] == ' ';
	return digits > 0 && ended && stored == sum;
}

bool is_tar(const std::string &s)
{
	return (s.size() >= 262 && s.compare(257, 5, "ustar") == 0) ||
	    is_v7_tar(s);
}

// Whether an image's first bytes are in a form the tool tells: it refuses
// to write such an image as it is.
bool in_a_form(const std::string &s)
{
	static const struct {
		const char *magic;
		size_t length;
	} forms[] = {{"\x1f\x8b", 2},
	    {"\xfd"
	     "7zXZ\0",
		6},
	    {"\x28\xb5\x2f\xfd", 4}, {"BZh", 3}, {"PK\x03\x04", 4},
	    {"PK\x05\x06", 4}, {"PK\x07\x08", 4}, {"7z\xbc\xaf\x27\x1c", 6},
	    {"\x04\x22\x4d\x18", 4}, {"\x02\x21\x4c\x18", 4}, {"LZIP", 4},
	    {"\x89LZO\0\r\n\x1a\n", 9}, {"\x1f\x9d", 2}};
	for (const auto &f : forms)
		if (begins(s, f.magic, f.length))
			return true;
	return is_tar(s);
}

// Entries that are no image: folders, macOS metadata, checksums, notes,
// signatures and block maps.
bool is_image_name(const std::string &name)
{
	if (name.empty() || name.back() == '/')
		return false;
	if (starts_with(name, "__MACOSX/") ||
	    name.find("/__MACOSX/") != std::string::npos)
		return false;
	const size_t slash = name.rfind('/');
	const std::string base =
	    slash == std::string::npos ? name : name.substr(slash + 1);
	if (starts_with(base, "._"))
		return false;
	for (const char *suffix : {".sha256", ".sha512", ".sha1", ".md5",
		 ".txt", ".md", ".sig", ".asc", ".bmap"}) {
		const size_t n = strlen(suffix);
		if (base.size() > n &&
		    strcasecmp(base.c_str() + base.size() - n, suffix) == 0)
			return false;
	}
	return true;
}

// bsdtar with flags on the input by its path, or reading it from a pipe,
// and then the names in rest. A tar inside a decoded form is decoded by the
// form's own program (decode) first: libarchive's filters give up on some
// streams cut short at the start, where the program writes what it decoded.
// A failure of either is the reference's; gzip's status 2, bytes after
// the last member, is none (as to the tool).
Outcome bsdtar(const char *flags, const std::string &path, bool from_pipe,
    const char *decode, const std::vector<std::string> &rest = {})
{
	Launch how;
	how.program = from_pipe || decode != nullptr ? "bash" : "bsdtar";
	if (decode != nullptr)
		how.argv = {"bash", "-c",
		    "set -o pipefail; (\"$2\" -dcq < \"$1\"; s=$?; "
		    "[ $s = 2 ] && [ \"$2\" = gzip ] && s=0; exit $s) | "
		    "bsdtar \"${@:3}\"",
		    "bash", path, decode, flags, "-"};
	else if (from_pipe)
		how.argv = {"bash", "-c",
		    "cat -- \"$1\" | exec bsdtar \"${@:2}\"", "bash", path,
		    flags, "-"};
	else
		how.argv = {"bsdtar", flags, path};
	how.argv.insert(how.argv.end(), rest.begin(), rest.end());
	return launch(how);
}

// The tool reading the input from a pipe, as in `curl ... | imgspill
// /dev/stdin TARGET`.
Outcome tool_from_pipe(const std::string &binary, const std::string &path,
    const std::string &target)
{
	Launch how;
	how.program = "bash";
	how.argv = {"bash", "-c",
	    "cat -- \"$1\" | exec -a imgspill \"$2\" /dev/stdin \"$3\"", "bash",
	    path, binary.empty() ? tool_path() : binary, target};
	return launch(how);
}

struct Reference {
	bool listed;  // bsdtar -tf read the whole archive
	std::string list_err;
	std::vector<std::string> images;
	Outcome first;  // bsdtar -xOf of the first image
};

Reference reference(const std::string &path, bool from_pipe, const char *decode)
{
	Reference r;
	const Outcome list = bsdtar("-tf", path, from_pipe, decode);
	r.listed = list.status == 0;
	r.list_err = list.err;
	size_t at = 0;
	while (at < list.out.size()) {
		size_t end = list.out.find('\n', at);
		if (end == std::string::npos)
			end = list.out.size();
		const std::string name = list.out.substr(at, end - at);
		if (is_image_name(name))
			r.images.push_back(name);
		at = end + 1;
	}
	if (!r.images.empty())
		r.first = bsdtar(
		    "-xOf", path, from_pipe, decode, {"--", r.images[0]});
	else
		r.first.status = r.listed ? 0 : 1;
	return r;
}

// Whether a zip's end of central directory record is whole, its comment
// too, in the input's last 22 + 65535 bytes, where unzip looks for it:
// bytes after it are ignored.
bool zip_end_record_whole(const std::string &s)
{
	for (size_t at = s.size() >= 22 ? s.size() - 22 + 1 : 0;
	     at-- > 0 && s.size() - at <= 22 + 65535;)
		if (s.compare(at, 4, "PK\x05\x06") == 0 &&
		    at + 22 +
			    static_cast<size_t>(
				static_cast<unsigned char>(s[at + 20]) |
				static_cast<unsigned char>(s[at + 21]) << 8) <=
			s.size())
			return true;
	return false;
}

std::string lines_wrong(
    const Outcome &tool, const std::string &target, const std::string &named)
{
	const std::string out = progress(chunks_for(target.size()));
	switch (tool.status) {
	case 0:
		if (!tool.err.empty())
			return "status 0 with a message: " + tool.err;
		break;
	case 1:
		if (target.size() % chunk != 0)
			return "read failure left part of a chunk";
		if (!starts_with(tool.err, "imgspill: " + named + ": ") ||
		    tool.err.find('\n') != tool.err.size() - 1)
			return "read failure message: " + tool.err;
		break;
	case 247: {
		bool known = tool.err == "failed gzclose";
		for (const char *form :
		    {"zip", "7z", "tar", "xz", "zstd", "bzip2"})
			known = known ||
			    tool.err ==
				std::string("Error: the image is cut "
					    "short inside its ") +
				    form + " data.\n";
		if (!known)
			return "status 247 message: " + tool.err;
		break;
	}
	case 251:
		if (!starts_with(tool.err, "Error: \"" + named + "\" "))
			return "refusal message: " + tool.err;
		if (tool.out != "" && tool.out != out)
			return "refused, standard output: " +
			    tool.out.substr(0, 200);
		return "";
	default:
		return "status " + std::to_string(tool.status) + ": " +
		    tool.err;
	}
	if (tool.out != out)
		return "standard output: " + tool.out.substr(0, 200);
	return "";
}

// The program that decodes a tar's form, by its first bytes; nullptr for
// a bare archive.
const char *decoder_of(const std::string &input)
{
	if (begins(input, "\x1f\x8b", 2))
		return "gzip";
	if (begins(input,
		"\xfd"
		"7zXZ\0",
		6))
		return "xz";
	if (begins(input, "\x28\xb5\x2f\xfd", 4))
		return "zstd";
	if (begins(input, "BZh", 3))
		return "bzip2";
	return nullptr;
}

// The verdict on one way of reading the input.
Verdict one_way(const std::string &input, const char *form, bool compressed,
    bool from_pipe, const Outcome &tool, const std::string &target,
    const std::string &path)
{
	const std::string named = from_pipe ? "/dev/stdin" : path;
	const std::string way = from_pipe ? " (from a pipe)" : " (from a file)";
	const std::string wrong = lines_wrong(tool, target, named);
	if (!wrong.empty())
		return {Kind::disagreement, wrong + way};
	const std::string first_line = tool.err.substr(0, tool.err.find('\n'));
	if (strcmp(form, "7z") == 0 && from_pipe) {
		if (tool.status != 251 || !target.empty() ||
		    tool.err !=
			"Error: \"/dev/stdin\" is a 7z archive, which keeps "
			"its index at its end: it cannot be read from a pipe. "
			"Name the file itself.\n")
			return {Kind::disagreement,
			    "7z from a pipe not refused: " + tool.err};
		return {Kind::agreement, ""};
	}
	if (strcmp(form, "zip") == 0 && begins(input, "PK\x07\x08", 4)) {
		if (tool.status != 251 || !target.empty() ||
		    !ends_with(first_line,
			"is one part of a split zip archive: join the parts "
			"into one archive first."))
			return {Kind::disagreement,
			    "split zip not refused: " + tool.err};
		return {Kind::agreement, ""};
	}
	const Reference ref = reference(path, from_pipe, decoder_of(input));
	const bool seekable = !from_pipe && !compressed;
	if (tool.status == 251) {
		if (ends_with(first_line,
			"with no disk image in it; its files: " +
			    first_line.substr(first_line.rfind(": ") + 2)) &&
		    first_line.find("archive with no disk image in it") !=
			std::string::npos) {
			if (!ref.images.empty())
				return {Kind::disagreement,
				    "no image, says imgspill, bsdtar lists " +
					ref.images[0] + way};
			if (!target.empty())
				return {Kind::disagreement,
				    "no image, but the target was written" +
					way};
			return {Kind::agreement, ""};
		}
		if (first_line.find("archive of more than one disk image") !=
		    std::string::npos) {
			if (ref.images.size() < 2)
				return {Kind::disagreement,
				    "several images, says imgspill, bsdtar "
				    "lists " +
					std::to_string(ref.images.size()) +
					way};
			const bool streamed =
			    first_line.find("\" is on the target, and \"") !=
			    std::string::npos;
			if (seekable && (streamed || !target.empty()))
				return {Kind::disagreement,
				    "several images in an archive that can be "
				    "listed, but the first was written" +
					way};
			if (streamed && target != ref.first.out)
				return {Kind::disagreement,
				    "several images: the target is not the "
				    "first whole" +
					way};
			return {Kind::agreement, ""};
		}
		if (ends_with(first_line,
			" archive: it is not a disk image itself.")) {
			if (!in_a_form(ref.first.out) || !target.empty())
				return {Kind::disagreement,
				    "refused as a form inside, but bsdtar's "
				    "bytes of it are in none" +
					way};
			return {Kind::agreement, ""};
		}
		if (first_line.find("encrypted: it cannot be read") !=
			std::string::npos &&
		    target.empty())
			return {Kind::agreement, ""};
		// A method libarchive cannot decode (also where damage named
		// one): bsdtar fails on it too.
		if (first_line.find("in a form this build cannot decode (") !=
		    std::string::npos) {
			if (!target.empty() || ref.first.status == 0)
				return {Kind::disagreement,
				    "cannot decode, says imgspill, but bsdtar "
				    "decodes it" +
					way};
			return {Kind::agreement, ""};
		}
		// Read front to back, a zip's central directory says the
		// image was a link, or does not list it: it is on the target.
		if (from_pipe && strcmp(form, "zip") == 0 &&
		    (ends_with(first_line,
			 "as a symbolic link, not a disk image: its text is on "
			 "the target.") ||
			first_line.find("whose central directory does not "
					"list") != std::string::npos)) {
			if (target != ref.first.out)
				return {Kind::disagreement,
				    "a zip's end refused, but the target is "
				    "not "
				    "bsdtar's bytes of the image" +
					way};
			return {Kind::agreement, ""};
		}
		return {Kind::disagreement, "refused: " + tool.err + way};
	}
	// Where the tool fails, it may meet the fault before a second image
	// or without one; what it wrote must agree with bsdtar's bytes of
	// the first (below).
	if (tool.status == 0 && ref.images.size() != 1)
		return {Kind::disagreement,
		    "bsdtar lists " + std::to_string(ref.images.size()) +
			" images, imgspill reports success" + way};
	if (ref.listed && ref.first.status == 0 && in_a_form(ref.first.out) &&
	    ref.images.size() == 1)
		return {Kind::disagreement,
		    "an image in a form inside, imgspill ends with " +
			std::to_string(tool.status) + way};
	const std::string said =
	    (ref.listed ? ref.first.err : ref.list_err).substr(0, 160);
	if (ref.listed && ref.first.status == 0 && ref.images.size() == 1) {
		// A zip without its end record is cut, whatever bsdtar made
		// of it.
		if (tool.status == 0 && strcmp(form, "zip") == 0 &&
		    !zip_end_record_whole(input))
			return {Kind::disagreement,
			    "a zip without its end record, imgspill reports "
			    "success" +
				way};
		if (tool.status == 0 && target == ref.first.out)
			return {Kind::agreement, ""};
		if (tool.status == 0)
			return {Kind::disagreement,
			    "target differs from bsdtar's output" + way};
		// A damaged tar header: bsdtar skips to the next one, GNU tar
		// fails it (status 2), as the tool does.
		if (tool.status == 1 &&
		    ends_with(tool.err, ": tar: Damaged tar archive\n") &&
		    (ref.list_err + ref.first.err)
			    .find("Damaged tar archive") != std::string::npos &&
		    target.compare(
			0, target.size(), ref.first.out, 0, target.size()) == 0)
			return {Kind::difference,
			    "a damaged tar header: bsdtar skips it, imgspill "
			    "fails it as GNU tar does"};
		// The zip's end of central directory record: libarchive's
		// reader for streams stops at the central directory, and
		// without a seek callback at its first entry; the tool reads
		// on to the end record, and to the central directory before
		// it, which must be whole.
		if (strcmp(form, "zip") == 0 && tool.status == 247 &&
		    target == ref.first.out)
			return {Kind::difference,
			    zip_end_record_whole(input)
				? "a zip whose central directory is damaged: "
				  "cut, says imgspill"
				: "a zip without its end record: bsdtar reads "
				  "the entries without it"};
		return {Kind::disagreement,
		    "bsdtar decodes it, imgspill ends with " +
			std::to_string(tool.status) + ": " + tool.err + way};
	}
	if (tool.status == 0)
		return {Kind::disagreement,
		    "bsdtar fails (" + said + "), imgspill reports success" +
			way};
	const size_t common = std::min(target.size(), ref.first.out.size());
	if (target.compare(0, common, ref.first.out, 0, common) != 0)
		return {Kind::disagreement,
		    "target and bsdtar's partial output differ" + way};
	return {Kind::agreement, ""};
}

}  // namespace

const char *archive_form(const std::string &input, const TempDir &dir)
{
	if (begins(input, "PK\x03\x04", 4) || begins(input, "PK\x05\x06", 4) ||
	    begins(input, "PK\x07\x08", 4))
		return "zip";
	if (begins(input, "7z\xbc\xaf\x27\x1c", 6))
		return "7z";
	if (is_tar(input))
		return "tar";
	// A tar inside a decoded form: its first block, as the form's program
	// decodes it.
	const char *program = decoder_of(input);
	if (program == nullptr)
		return nullptr;
	const std::string path = dir.path("input");
	const std::string head = shell(std::string(program) + " -dc < '" +
	    path + "' 2>/dev/null | head -c 512");
	// shell() drops one trailing newline: 512 bytes of a header seldom
	// end in one, and a header cut so is no whole header anyway.
	return is_tar(head) ? "compressed tar" : nullptr;
}

Verdict against_archive(const std::string &binary, const std::string &input,
    const char *form, const Outcome &from_file, const std::string &target,
    const TempDir &dir)
{
	const std::string path = dir.path("input");
	const bool compressed = strcmp(form, "compressed tar") == 0;
	const char *kind = compressed ? "tar" : form;
	Verdict v =
	    one_way(input, kind, compressed, false, from_file, target, path);
	if (v.kind != Kind::agreement)
		return v;
	const std::string target_path = dir.path("target");
	remove(target_path.c_str());
	const Outcome piped = tool_from_pipe(binary, path, target_path);
	if (piped.timed_out)
		return {Kind::crash, "hang (from a pipe)"};
	if (piped.signal != 0)
		return {Kind::crash,
		    "killed by signal " + std::to_string(piped.signal) +
			" (from a pipe)"};
	const std::string piped_target =
	    exists(target_path) ? read_file(target_path) : std::string();
	return one_way(
	    input, kind, compressed, true, piped, piped_target, path);
}
