// What the tool says of an archive's entries and of a split archive's
// parts, from small archives that python3's zipfile and tarfile, 7z and
// zip write here: a name that ends as a part is refused before anything is
// read, with how to join the parts; the images are listed apart from the
// companions, macOS metadata counted; and each printed pipe, pasted into
// bash, writes the entry it names and that one alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "forms.h"
#include "gz.h"
#include "harness.h"

namespace {

using named_case::operator<<;

// A word for the shell, in single quotes.
std::string word(const std::string &s)
{
	std::string quoted = "'";
	for (char c : s)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

std::string why_missing(const std::vector<std::string> &tools)
{
	for (const std::string &tool : tools) {
		bool ok = false;
		shell("command -v " + tool + " >/dev/null", &ok);
		if (!ok)
			return tool + " is not installed";
	}
	return "";
}

struct Entry {
	std::string name;
	std::string bytes;
};

// Each entry's bytes: its name, so that a target shows which was written.
Entry named(const std::string &name)
{
	return {name, "content of " + name + "\n"};
}

std::vector<Entry> each_named(const std::vector<std::string> &names)
{
	std::vector<Entry> entries;
	for (const std::string &name : names)
		entries.push_back(named(name));
	return entries;
}

std::string hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (const char byte : s) {
		const auto c = static_cast<unsigned char>(byte);
		text += digits[c >> 4];
		text += digits[c & 15];
	}
	return text;
}

// Writes a zip (deflated), a tar (pax) or a 7z of the entries, in order,
// at path; the names go as they are, none read as a pattern.
void make_archive(const std::string &kind, const std::string &path,
    const std::vector<Entry> &entries)
{
	bool ok = false;
	if (kind == "7z") {
		TempDir tmp;
		for (const Entry &e : entries) {
			write_file(tmp.path("bytes"), e.bytes);
			shell("7z a -bd -y " + word(path) + " " +
				word("-si" + e.name) + " < " +
				word(tmp.path("bytes")) + " > /dev/null",
			    &ok);
			ASSERT_TRUE(ok) << "7z could not add " << e.name;
		}
		return;
	}
	std::string args;
	for (const Entry &e : entries)
		args += " " + hex(e.name) + " " + hex(e.bytes);
	const std::string script = kind == "zip"
	    ? "import sys, zipfile\n"
	      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
	      "a = sys.argv[2:]\n"
	      "for i in range(0, len(a), 2):\n"
	      "    n = bytes.fromhex(a[i]).decode('utf-8', 'surrogateescape')\n"
	      "    z.writestr(n, bytes.fromhex(a[i + 1]))\n"
	      "z.close()\n"
	    : "import io, sys, tarfile\n"
	      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT,\n"
	      "    encoding='utf-8', errors='surrogateescape')\n"
	      "a = sys.argv[2:]\n"
	      "for i in range(0, len(a), 2):\n"
	      "    n = bytes.fromhex(a[i]).decode('utf-8', 'surrogateescape')\n"
	      "    d = bytes.fromhex(a[i + 1])\n"
	      "    info = tarfile.TarInfo(n)\n"
	      "    info.size = len(d)\n"
	      "    t.addfile(info, io.BytesIO(d))\n"
	      "t.close()\n";
	shell("python3 -c " + word(script) + " " + word(path) + args, &ok);
	ASSERT_TRUE(ok) << "python3 could not write " << path;
}

std::string tools_for(const std::string &kind)
{
	return kind == "7z" ? why_missing({"7z"}) : why_missing({"python3"});
}

// The tool started through bash with the input written into a FIFO of the
// given name, as a download into a named pipe feeds it.
Outcome run_tool_from_fifo(const std::string &bytes, const std::string &fifo,
    const std::string &target)
{
	TempDir tmp;
	write_file(tmp.path("bytes"), bytes);
	EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Launch how;
	how.program = "bash";
	how.argv = {"bash", "-c",
	    "cat -- \"$1\" > \"$2\" 2>/dev/null & exec -a imgspill \"$3\" "
	    "\"$2\" \"$4\"",
	    "bash", tmp.path("bytes"), fifo, tool_path(), target};
	return launch(how);
}

// Splits made by the archivers themselves, of an image of 200 KiB: 7z's
// volumes of 64 KiB (disk.7z.001...) and zip's split of 64 KiB (sp.z01,
// sp.z02..., sp.zip), in dir.
const std::string &split_image()
{
	static const std::string image = random_bytes(200 * 1024, 41);
	return image;
}

void make_splits(const TempDir &dir)
{
	write_file(dir.path("disk.img"), split_image());
	bool ok = false;
	shell("cd " + word(dir.dir()) +
		" && 7z a -bd -v64k disk.7z disk.img > /dev/null"
		" && zip -q -s 64k sp.zip disk.img",
	    &ok);
	ASSERT_TRUE(ok) << "7z or zip could not split";
}

// The refusal of a part: its number and what it is part of, then how to
// join the parts.
std::string part_of(const std::string &shown, const std::string &number,
    const std::string &what, const std::string &join)
{
	if (join.compare(0, 5, "7z x ") == 0)
		return "Error: " + shown + " is part " + number +
		    " of a split zip archive: unpack the parts first.\n"
		    "Unpack them: " +
		    join + "\n";
	const std::string whole =
	    what.find("archive") != std::string::npos ? "archive" : "image";
	return "Error: " + shown + " is part " + number + " of a split " +
	    what + ": join the parts into one " + whole +
	    " first.\nJoin them: " + join + "\n";
}

std::string quoted_name(const std::string &path)
{
	return "\"" + path + "\"";
}

std::string cat_join(const std::string &base, int digits = 3)
{
	std::string glob;
	for (int i = 0; i < digits; i++)
		glob += "[0-9]";
	return "cat " + base + "." + glob + " > " + base;
}

// A name that says it is one part of a split archive or image: refused
// with 251, nothing on standard output, the target as it was, from a file
// and from a FIFO of that name alike.
struct SplitCase {
	const char *name;
	const char *file;
	std::function<std::string(const TempDir &)> bytes;
	bool from_fifo;
	std::string number;
	const char *what;
	// The join line, of the directory's path and a slash.
	std::function<std::string(const std::string &)> join;
};

std::string some_bytes(const TempDir &)
{
	return random_bytes(4096, 42);
}
std::string gzip_bytes(const TempDir &)
{
	return gzip(pattern(mib, 43));
}
std::string part_file(const TempDir &dir, const char *file)
{
	return read_file(dir.path(file));
}
auto cat_of(const char *base, int digits = 3)
{
	return [=](const std::string &dir) {
		return cat_join(dir + base, digits);
	};
}
auto zip_of(const char *base)
{
	return [=](const std::string &dir) { return "7z x " + dir + base; };
}

const SplitCase split_cases[] = {
    // 7z's first volume begins with its signature: its index, beyond its
    // end, tells (archive.cpp); from a FIFO, the name does.
    {"7z_first_volume", "disk.7z.001",
	[](const TempDir &d) { return part_file(d, "disk.7z.001"); }, false,
	"1", "7z archive", cat_of("disk.7z")},
    {"7z_first_volume_from_a_fifo", "disk.7z.001",
	[](const TempDir &d) { return part_file(d, "disk.7z.001"); }, true, "1",
	"7z archive", cat_of("disk.7z")},
    {"7z_second_volume", "disk.7z.002",
	[](const TempDir &d) { return part_file(d, "disk.7z.002"); }, false,
	"2", "7z archive", cat_of("disk.7z")},
    // Only a first volume's name (001) leaves it to the index.
    {"7z_first_volume_named_as_the_eleventh", "disk.7z.011",
	[](const TempDir &d) { return part_file(d, "disk.7z.001"); }, false,
	"11", "7z archive", cat_of("disk.7z")},
    {"7z_last_volume_from_a_fifo", "disk.7z.004",
	[](const TempDir &d) { return part_file(d, "disk.7z.004"); }, true, "4",
	"7z archive", cat_of("disk.7z")},
    {"zip_volume_first", "disk.zip.001", some_bytes, false, "1", "zip archive",
	cat_of("disk.zip")},
    {"zip_volume_later_from_a_fifo", "disk.zip.002", some_bytes, true, "2",
	"zip archive", cat_of("disk.zip")},
    {"zip_split_first", "sp.z01",
	[](const TempDir &d) { return part_file(d, "sp.z01"); }, false, "1",
	"zip archive", zip_of("sp.zip")},
    {"zip_split_later", "sp.z02",
	[](const TempDir &d) { return part_file(d, "sp.z02"); }, false, "2",
	"zip archive", zip_of("sp.zip")},
    {"zip_split_later_from_a_fifo", "sp.z03",
	[](const TempDir &d) { return part_file(d, "sp.z03"); }, true, "3",
	"zip archive", zip_of("sp.zip")},
    {"zip_split_in_capitals", "SP.Z12", some_bytes, false, "12", "zip archive",
	zip_of("SP.ZIP")},
    {"tar_first", "disk.tar.001", some_bytes, false, "1", "tar archive",
	cat_of("disk.tar")},
    {"tar_later_from_a_fifo", "disk.tar.002", some_bytes, true, "2",
	"tar archive", cat_of("disk.tar")},
    {"img_first", "disk.img.001", some_bytes, false, "1", "disk image",
	cat_of("disk.img")},
    {"img_later", "disk.img.002", some_bytes, false, "2", "disk image",
	cat_of("disk.img")},
    {"img_first_from_a_fifo", "disk.img.001", some_bytes, true, "1",
	"disk image", cat_of("disk.img")},
    {"iso_later", "disk.ISO.003", some_bytes, false, "3", "disk image",
	cat_of("disk.ISO")},
    {"img_of_four_digits", "disk.img.0010", some_bytes, false, "10",
	"disk image", cat_of("disk.img", 4)},
    // The gzip is not decoded: the name is refused first.
    {"gz_first", "disk.img.gz.001", gzip_bytes, false, "1", "gzip image",
	cat_of("disk.img.gz")},
    {"gz_first_from_a_fifo", "disk.img.gz.001", gzip_bytes, true, "1",
	"gzip image", cat_of("disk.img.gz")},
    {"tgz_later", "disk.tgz.002", some_bytes, false, "2", "gzip image",
	cat_of("disk.tgz")},
    {"xz_later", "disk.img.xz.002", some_bytes, false, "2", "xz image",
	cat_of("disk.img.xz")},
    {"txz_first", "disk.txz.001", some_bytes, false, "1", "xz image",
	cat_of("disk.txz")},
    {"zst_first", "disk.img.zst.001", some_bytes, false, "1", "zstd image",
	cat_of("disk.img.zst")},
    {"tzst_later", "disk.tzst.005", some_bytes, false, "5", "zstd image",
	cat_of("disk.tzst")},
    {"bz2_later", "disk.img.bz2.002", some_bytes, false, "2", "bzip2 image",
	cat_of("disk.img.bz2")},
    {"tbz2_first", "disk.tbz2.001", some_bytes, false, "1", "bzip2 image",
	cat_of("disk.tbz2")},
};

class SplitName : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitName, IsRefusedWithHowToJoinTheParts)
{
	const SplitCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_missing({"7z", "zip"}));
	TempDir parts;
	make_splits(parts);
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 44);
	write_file(tmp.path("target"), old);
	const std::string path = tmp.path(c.file);
	const std::string bytes = c.bytes(parts);
	Outcome r;
	if (c.from_fifo) {
		r = run_tool_from_fifo(bytes, path, tmp.path("target"));
	} else {
		write_file(path, bytes);
		r = run_tool(path, tmp.path("target"));
	}
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	    part_of(
		quoted_name(path), c.number, c.what, c.join(tmp.dir() + "/")));
	EXPECT_EQ(r.status, 251);
	EXPECT_TRUE(read_file(tmp.path("target")) == old);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SplitName, ::testing::ValuesIn(split_cases), CaseName());

// A name that needs quoting, or holds a control character, is shown and
// joined as the shell reads it back.
TEST(SplitNames, AreQuotedInTheMessageAndTheJoin)
{
	TempDir tmp;
	struct Quoted {
		std::string file;
		std::string shown;
		std::string base;
	};
	const Quoted cases[] = {
	    {"my disk.img.002", quoted_name(tmp.path("my disk.img.002")),
		"'" + tmp.path("my disk.img") + "'"},
	    {"it's.7z.003", quoted_name(tmp.path("it's.7z.003")),
		"'" + tmp.path("it") + "'\\''s.7z'"},
	    {"a\rb.img.002", "$'" + tmp.path("a\\rb.img.002") + "'",
		"$'" + tmp.path("a\\rb.img") + "'"},
	};
	for (const Quoted &c : cases) {
		SCOPED_TRACE(c.file);
		write_file(tmp.path(c.file), some_bytes(tmp));
		remove(tmp.path("target").c_str());
		const Outcome r =
		    run_tool(tmp.path(c.file), tmp.path("target"));
		EXPECT_EQ(r.out, "");
		const bool image = c.file.find(".img") != std::string::npos;
		EXPECT_EQ(r.err,
		    part_of(c.shown, c.file.back() == '2' ? "2" : "3",
			image ? "disk image" : "7z archive", cat_join(c.base)));
		EXPECT_EQ(r.status, 251);
		EXPECT_EQ(read_file(tmp.path("target")), "");
	}
}

// A part's path of PATH_MAX - 1 bytes, the longest that opens: the join
// line names the whole by its full path (the zip's as long as the part's).
TEST(SplitNames, APathOfTheLongestOpenableLengthIsJoinedWhole)
{
	TempDir tmp;
	struct Longest {
		const char *suffix;
		const char *number;
		const char *what;
		std::function<std::string(const std::string &)> join;
	};
	const Longest cases[] = {
	    {".z01", "1", "zip archive",
		[](const std::string &base) {
			return "7z x " + base + ".zip";
		}},
	    {".img.002", "2", "disk image",
		[](const std::string &base) {
			return cat_join(base + ".img");
		}},
	};
	for (const Longest &c : cases) {
		SCOPED_TRACE(c.suffix);
		// "./" steps keep the path long without deep directories.
		std::string base = tmp.dir() + "/";
		const size_t name_length = strlen(c.suffix) + 1;
		while (base.size() + 2 + name_length < PATH_MAX)
			base += "./";
		base += std::string(
		    PATH_MAX - 1 - base.size() - strlen(c.suffix), 'a');
		const std::string path = base + c.suffix;
		ASSERT_EQ(path.size(), size_t{PATH_MAX - 1});
		write_file(path, some_bytes(tmp));
		remove(tmp.path("target").c_str());
		const Outcome r = run_tool(path, tmp.path("target"));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    part_of(quoted_name(path), c.number, c.what, c.join(base)));
		EXPECT_EQ(r.status, 251);
		EXPECT_EQ(read_file(tmp.path("target")), "");
	}
}

// The lines that make the whole, pasted into sh in the parts' folder: the
// parts of 7z's volumes joined make the archive that the tool then writes
// the image of; zip's split, unpacked, gives the image itself.
TEST(SplitNames, TheJoinLinesMakeTheWhole)
{
	SKIP_UNLESS_EMPTY(why_missing({"7z", "zip"}));
	TempDir tmp;
	make_splits(tmp);
	remove(tmp.path("disk.img").c_str());
	const char *const ways[][3] = {
	    {"disk.7z.002", "Join them: ", "disk.7z"},
	    {"sp.z02", "Unpack them: ", "disk.img"}};
	for (const auto &way : ways) {
		SCOPED_TRACE(way[0]);
		const Outcome r =
		    run_tool(tmp.path(way[0]), tmp.path("target"));
		ASSERT_EQ(r.status, 251);
		const size_t at = r.err.find(way[1]);
		ASSERT_NE(at, std::string::npos) << r.err;
		std::string line = r.err.substr(at + strlen(way[1]));
		line.pop_back();
		bool ok = false;
		shell("cd " + word(tmp.dir()) + " && { " + line +
			"; } > /dev/null",
		    &ok);
		ASSERT_TRUE(ok) << line;
		remove(tmp.path("target").c_str());
		const Outcome whole =
		    run_tool(tmp.path(way[2]), tmp.path("target"));
		EXPECT_EQ(whole.err, "");
		EXPECT_EQ(whole.status, 0);
		const std::string written = read_file(tmp.path("target"));
		EXPECT_TRUE(written == split_image())
		    << written.size() << " bytes written";
	}
}

// What the name alone does not refuse, as before: a whole 7z named as a
// first volume is written; a 7z cut inside its first 32 bytes named so is
// a cut download; two digits are no part, nor a number after a suffix
// that is no image's.
TEST(SplitNames, WhatTheBytesTellIsKept)
{
	SKIP_UNLESS_EMPTY(why_missing({"7z"}));
	TempDir tmp;
	make_archive("7z", tmp.path("whole.7z"), {named("disk.img")});
	const std::string whole = read_file(tmp.path("whole.7z"));
	const std::string raw = random_bytes(5000, 45);
	struct Held {
		const char *file;
		std::string bytes;
		int status;
		std::string out;
		std::string err;
		std::string written;
	};
	const Held cases[] = {
	    {"disk.7z.001", whole, 0, progress(1), "", named("disk.img").bytes},
	    {"disk.7z.001", whole.substr(0, 20), 247, progress(0),
		"Error: the image is cut short inside its 7z data.\n", ""},
	    {"disk.001", whole.substr(0, 20), 247, progress(0),
		"Error: the image is cut short inside its 7z data.\n", ""},
	    // Its index beyond its end, named as no first part: a cut.
	    {"disk.002", whole.substr(0, 100), 247, progress(0),
		"Error: the image is cut short inside its 7z data.\n", ""},
	    {"disk.img.01", raw, 0, progress(1), "", raw},
	    {"disk.bin.002", raw, 0, progress(1), "", raw},
	};
	for (const Held &c : cases) {
		SCOPED_TRACE(std::string(c.file) + " of " +
		    std::to_string(c.bytes.size()) + " bytes");
		write_file(tmp.path(c.file), c.bytes);
		remove(tmp.path("target").c_str());
		const Outcome r =
		    run_tool(tmp.path(c.file), tmp.path("target"));
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.status, c.status);
		EXPECT_TRUE(read_file(tmp.path("target")) == c.written);
	}
}

// The line that shows how to write one entry through a pipe, as it must
// be printed, of the command before the tool and the target.
std::string hint(const std::string &command, const std::string &target)
{
	return "Write it through a pipe: set -o pipefail; " + command +
	    " | sudo imgspill /dev/stdin " + target + "\n";
}

// The refusals that name entries, from a file: what standard output and
// error hold, the status, and what the target then holds (as it was,
// unless written names an entry).
struct MessageCase {
	const char *name;
	const char *kind;  // "zip", "7z" or "tar"
	std::vector<Entry> entries;
	int status;
	bool wrote_line;  // "Writing to 3" before the refusal
	std::function<std::string(const std::string &, const std::string &)>
	    err;
	int written = -1;  // the entry on the target, or -1
};

std::vector<std::string> numbered(
    const char *prefix, int count, const char *suffix)
{
	std::vector<std::string> names;
	for (int i = 1; i <= count; i++)
		names.push_back(prefix + std::to_string(i) + suffix);
	return names;
}

std::string quoted_list(const std::vector<std::string> &names, size_t count)
{
	std::string text;
	for (size_t i = 0; i < count; i++)
		text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
	return text;
}

std::string more_than_one(const std::string &p, const char *kind,
    const std::string &images, const std::string &beside = "")
{
	return "Error: \"" + p + "\" holds a " + kind +
	    " archive of more than one disk image: " + images +
	    (beside.empty() ? "" : "; beside them: " + beside) + ".\n";
}

std::string no_image(
    const std::string &p, const char *kind, const std::string &files)
{
	return "Error: \"" + p + "\" holds a " + kind +
	    " archive with no disk image in it; its files: " + files + ".\n";
}

const std::vector<std::string> nine_notes = numbered("note", 9, ".txt");
const std::vector<std::string> eleven_notes = numbered("note", 11, ".txt");
const std::vector<std::string> nine_images = numbered("disk", 9, ".img");
// Names of 3,285 bytes: five fill a list to within 3 bytes of its room (4
// times PATH_MAX, and 72 bytes), with " and more" after them; the sixth
// does not fit.
const std::vector<std::string> long_notes = [] {
	std::vector<std::string> names;
	for (char c = 'a'; c < 'i'; c++)
		names.push_back(std::string(3281, c) + ".txt");
	return names;
}();
const std::string too_long = std::string(5000, 'x') + ".img";

// One name of each companion's suffix, in either case: no image.
const std::vector<std::string> companions = {"a.SHA256", "a.sha512", "a.Sha1",
    "a.md5", "a.MD", "a.sig", "a.asc", "a.bmap"};

const MessageCase message_cases[] = {
    {"every_companion_suffix_and_no_image", "zip", each_named(companions), 251,
	false,
	[](const std::string &p, const std::string &) {
		return no_image(p, "zip", quoted_list(companions, 8));
	}},
    {"images_apart_from_companions", "zip",
	each_named({"a.img", "README.txt", "disk.img.sha256", "b.img"}), 251,
	false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "zip", "\"a.img\", \"b.img\"",
			   "\"README.txt\", \"disk.img.sha256\"") +
		    hint("unzip -p " + p + " a.img", t);
	}},
    {"three_images_named_as_three", "zip",
	each_named({"a.img", "b.img", "c.img"}), 251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(
			   p, "zip", "\"a.img\", \"b.img\", \"c.img\"") +
		    hint("unzip -p " + p + " a.img", t);
	}},
    {"three_images_in_a_7z", "7z", each_named({"a.img", "b.img", "c.img"}), 251,
	false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(
			   p, "7z", "\"a.img\", \"b.img\", \"c.img\"") +
		    hint("7z x -so -spd " + p + " -- a.img", t);
	}},
    {"three_images_in_a_tar", "tar",
	each_named({"a.img", "b.md5", "b.img", "c.img"}), 251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "tar",
			   "\"a.img\", \"b.img\", \"c.img\"", "\"b.md5\"") +
		    hint("bsdtar -xOf " + p + " -- a.img", t);
	}},
    {"nine_companions_and_more_once", "zip", each_named(nine_notes), 251, false,
	[](const std::string &p, const std::string &) {
		return no_image(
		    p, "zip", quoted_list(nine_notes, 8) + " and more");
	}},
    {"eleven_companions_and_more_once", "zip", each_named(eleven_notes), 251,
	false,
	[](const std::string &p, const std::string &) {
		return no_image(
		    p, "zip", quoted_list(eleven_notes, 8) + " and more");
	}},
    {"nine_images_and_more_once", "zip", each_named(nine_images), 251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "zip",
			   quoted_list(nine_images, 8) + " and more") +
		    hint("unzip -p " + p + " disk1.img", t);
	}},
    {"list_cut_at_its_buffers_end", "zip", each_named(long_notes), 251, false,
	[](const std::string &p, const std::string &) {
		return no_image(
		    p, "zip", quoted_list(long_notes, 5) + " and more");
	}},
    {"a_companion_and_one_macos_metadata_file", "zip",
	each_named({"README.txt", "__MACOSX/._disk.img"}), 251, false,
	[](const std::string &p, const std::string &) {
		return no_image(
		    p, "zip", "\"README.txt\", 1 macOS metadata file");
	}},
    {"macos_metadata_alone", "zip", each_named({"__MACOSX/._disk.img"}), 251,
	false,
	[](const std::string &p, const std::string &) {
		return no_image(p, "zip", "1 macOS metadata file");
	}},
    {"nothing", "zip", {}, 251, false,
	[](const std::string &p, const std::string &) {
		return no_image(p, "zip", "none");
	}},
    {"two_images_and_three_macos_metadata_files", "zip",
	each_named({"a.img", "__MACOSX/._a.img", "b.img", "__MACOSX/disk/b.img",
	    "._c.img"}),
	251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "zip", "\"a.img\", \"b.img\"",
			   "3 macOS metadata files") +
		    hint("unzip -p " + p + " a.img", t);
	}},
    // What counts as macOS metadata, and is no image: all in a __MACOSX
    // folder, at any depth, "._" or not, and "._" files anywhere.
    {"macos_folder_without_dot_underscore", "zip",
	each_named({"__MACOSX/a.img", "b.img"}), 0, true,
	[](const std::string &, const std::string &) { return ""; }, 1},
    {"macos_folder_inside_a_folder", "zip",
	each_named({"disk/__MACOSX/a.img", "b.img"}), 0, true,
	[](const std::string &, const std::string &) { return ""; }, 1},
    {"dot_underscore_at_the_top", "zip", each_named({"._a.img", "b.img"}), 0,
	true, [](const std::string &, const std::string &) { return ""; }, 1},
    // Beside the image they describe, by its own name.
    {"macos_folder_beside_the_image_it_describes", "zip",
	each_named({"__MACOSX/a.img", "a.img"}), 0, true,
	[](const std::string &, const std::string &) { return ""; }, 1},
    {"dot_underscore_beside_the_image_it_describes", "zip",
	each_named({"._a.img", "a.img"}), 0, true,
	[](const std::string &, const std::string &) { return ""; }, 1},
    {"a_7z_inside_a_zip", "zip", {{"inner.7z", empty_7z_archive()}}, 251, true,
	[](const std::string &p, const std::string &t) {
		return "Error: \"" + p +
		    "\" holds \"inner.7z\", a 7z archive, inside its zip "
		    "archive: it is not a disk image itself.\n" +
		    hint("unzip -p " + p + " inner.7z", t);
	}},
    {"control_characters_never_raw", "zip",
	each_named({"a\rb.img", "\x1b[2J.img", "c\x01.txt"}), 251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "zip", "$'a\\rb.img', $'\\E[2J.img'",
			   "$'c\\001.txt'") +
		    hint("unzip -p " + p + " $'a\\rb.img'", t);
	}},
    // Nor a C1 control, as UTF-8 encodes it, nor a byte that begins no
    // UTF-8 character; a name in UTF-8 is shown as it is.
    {"c1_controls_and_stray_bytes_never_raw", "tar",
	each_named({"\xc3\x9c"
		    "ber.img",
	    "a\xc2\x9b"
	    "2J.img",
	    "b\x9b"
	    "2J.img",
	    "c\xff.img"}),
	251, false,
	[](const std::string &p, const std::string &t) {
		return more_than_one(p, "tar",
			   "\"\xc3\x9c"
			   "ber.img\", $'a\\302\\2332J.img', "
			   "$'b\\2332J.img', $'c\\377.img'") +
		    hint("bsdtar -xOf " + p +
			    " -- '\xc3\x9c"
			    "ber.img'",
			t);
	}},
    // A name that its room does not hold whole is in no command.
    {"an_image_named_past_path_max", "zip", each_named({too_long, "b.img"}),
	251, false,
	[](const std::string &p, const std::string &) {
		return more_than_one(
		    p, "zip", "\"" + too_long + "\", \"b.img\"");
	}},
    {"a_7z_inside_a_zip_named_past_path_max", "zip",
	{{too_long, empty_7z_archive()}}, 251, true,
	[](const std::string &p, const std::string &) {
		return "Error: \"" + p + "\" holds \"" + too_long +
		    "\", a 7z archive, inside its zip archive: it is not a "
		    "disk image itself.\n";
	}},
};

class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, NamesWhatItMeans)
{
	const MessageCase &c = GetParam();
	SKIP_UNLESS_EMPTY(tools_for(c.kind));
	TempDir tmp;
	const std::string path = tmp.path(std::string("in.") + c.kind);
	make_archive(c.kind, path, c.entries);
	const std::string old = random_bytes(64 * 1024, 46);
	write_file(tmp.path("target"), old);
	const Outcome r = run_tool(path, tmp.path("target"));
	EXPECT_EQ(r.out,
	    c.status == 0      ? progress(1)
		: c.wrote_line ? "Writing to 3\n"
			       : "");
	EXPECT_EQ(r.err, c.err(path, tmp.path("target")));
	EXPECT_EQ(r.status, c.status);
	const std::string target = read_file(tmp.path("target"));
	if (c.written < 0)
		EXPECT_TRUE(target == old);
	else
		EXPECT_TRUE(target ==
		    c.entries[static_cast<size_t>(c.written)].bytes +
			old.substr(c.entries[static_cast<size_t>(c.written)]
				       .bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Message, ::testing::ValuesIn(message_cases), CaseName());

// An image's name longer than PATH_MAX (a zip's may take 65535 bytes) is
// kept whole: a zip's central directory read from a pipe lists it, and a
// refusal shows all of it, in no command.
TEST(NamePastPathMax, IsFoundInTheCentralDirectoryFromAPipe)
{
	SKIP_UNLESS_EMPTY(tools_for("zip"));
	TempDir tmp;
	const std::string zip = tmp.path("in.zip");
	const Entry image = named(too_long);
	make_archive("zip", zip, {image});
	const Outcome r = run_tool_from_fifo(
	    read_file(zip), tmp.path("fifo"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp.path("target")), image.bytes);
}

TEST(NamePastPathMax, IsShownWholeWhereItsFormCannotBeDecoded)
{
	SKIP_UNLESS_EMPTY(why_missing({"7z"}));
	TempDir tmp;
	const std::string path = tmp.path("in.7z");
	const Entry image = named(too_long);
	write_file(tmp.path("bytes"), image.bytes);
	bool ok = false;
	shell("7z a -bd -y -m0=Deflate64 " + word(path) + " " +
		word("-si" + image.name) + " < " + word(tmp.path("bytes")) +
		" > /dev/null",
	    &ok);
	ASSERT_TRUE(ok) << "7z could not write Deflate64";
	const Outcome r = run_tool(path, tmp.path("target"));
	if (r.status == 0) {
		printf("libarchive outcome: decoded\n");
		EXPECT_EQ(read_file(tmp.path("target")), image.bytes);
		return;
	}
	printf("libarchive outcome: cannot decode\n");
	EXPECT_EQ(r.out, "Writing to 3\n");
	EXPECT_EQ(r.err,
	    "Error: \"" + path + "\" holds \"" + too_long +
		"\" in a form this build cannot decode (Unknown codec ID: "
		"40109).\n");
	EXPECT_EQ(r.status, 251);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

// A folder holding the build's tool as imgspill, for the pasted lines.
class ToolOnPath {
public:
	ToolOnPath()
	{
		EXPECT_EQ(
		    symlink(tool_path().c_str(), bin_.path("imgspill").c_str()),
		    0);
	}
	const std::string &dir() const { return bin_.dir(); }

private:
	TempDir bin_;
};

// Pastes a printed pipe into bash, in dir, with the tool of the build on
// the PATH and sudo a plain call (the suite's user may have none); "... |"
// is what fed the tool, here cat of the archive. Returns whether the
// pipeline succeeded.
bool paste(
    const std::string &line, const std::string &dir, const std::string &fed_by)
{
	static const std::string lead = "Write it through a pipe: ";
	EXPECT_EQ(line.compare(0, lead.size(), lead), 0) << line;
	std::string command = line.substr(lead.size());
	if (!command.empty() && command.back() == '\n')
		command.pop_back();
	const size_t dots = command.find("... |");
	if (dots != std::string::npos)
		command.replace(dots, 3, "cat " + word(fed_by));
	static const ToolOnPath tool;
	bool ok = false;
	shell("cd " + word(dir) + " && PATH=" + word(tool.dir()) +
		":\"$PATH\" bash -c " + word("sudo() { \"$@\"; }; " + command) +
		" >/dev/null 2>&1",
	    &ok);
	return ok;
}

enum class Way { file, pipe, fifo, dev_stdin_on_the_file };

// A printed pipe: exact, and pasted into bash it writes the entry it
// names, that one alone, onto the target.
struct HintCase {
	const char *name;
	const char *kind;
	std::vector<Entry> entries;
	Way way;
	size_t named;  // the entry that the line names
	// The command before the tool, of the input's path.
	std::function<std::string(const std::string &)> command;
};

auto unzip_of(const std::string &entry)
{
	return
	    [=](const std::string &p) { return "unzip -p " + p + " " + entry; };
}
auto sevenzip_of(const std::string &entry)
{
	return [=](const std::string &p) {
		return "7z x -so -spd " + p + " -- " + entry;
	};
}
auto bsdtar_of(const std::string &entry)
{
	return [=](const std::string &p) {
		return "bsdtar -xOf " + p + " -- " + entry;
	};
}
auto stream_of(const std::string &entry)
{
	return [=](const std::string &) {
		return "... | bsdtar -xOf - -- " + entry;
	};
}

const std::string many_quotes = std::string(4000, '\'') + ".img";
const std::string many_quotes_quoted = [] {
	std::string text = "'";
	for (size_t i = 0; i < 4000; i++)
		text += "'\\''";
	return text + ".img'";
}();

const HintCase hint_cases[] = {
    {"zip_brackets", "zip", each_named({"disk[1].img", "disk1.img"}), Way::file,
	0, unzip_of("'disk\\[1\\].img'")},
    {"zip_brackets_and_a_space", "zip",
	each_named({"disk [v2].img", "disk v.img"}), Way::file, 0,
	unzip_of("'disk \\[v2\\].img'")},
    {"zip_a_bracketed_name", "zip", each_named({"[a].img", "a.img"}), Way::file,
	0, unzip_of("'\\[a\\].img'")},
    {"zip_star_beside_another", "zip", each_named({"*.img", "zz.img"}),
	Way::file, 0, unzip_of("'\\*.img'")},
    {"zip_question_mark", "zip", each_named({"?.img", "a.img"}), Way::file, 0,
	unzip_of("'\\?.img'")},
    {"zip_quote", "zip", each_named({"it's.img", "its.img"}), Way::file, 0,
	unzip_of("'it'\\''s.img'")},
    {"zip_space", "zip", each_named({"a b.img", "b.img"}), Way::file, 0,
	unzip_of("'a b.img'")},
    {"zip_leading_dash", "zip", each_named({"-x", "x"}), Way::file, 0,
	unzip_of("'\\-x'")},
    {"zip_control_character", "zip", each_named({"a\rb.img", "b.img"}),
	Way::file, 0, unzip_of("$'a\\rb.img'")},
    {"zip_control_character_and_brackets", "zip",
	each_named({"a\r[1].img", "a\r1.img"}), Way::file, 0,
	unzip_of("$'a\\r\\\\[1\\\\].img'")},
    {"zip_entry_of_many_quotes", "zip", each_named({many_quotes, "b.img"}),
	Way::file, 0, unzip_of(many_quotes_quoted)},
    {"7z_star_beside_another", "7z", each_named({"*.img", "zz.img"}), Way::file,
	0, sevenzip_of("'*.img'")},
    {"7z_leading_dash", "7z", each_named({"-x.img", "x.img"}), Way::file, 0,
	sevenzip_of("-x.img")},
    // Named through -i!, which 7-Zip 16.02 (Debian 11) reads as a name where
    // it would read "@l.img" after "--" as a list file.
    {"7z_leading_at", "7z", each_named({"@l.img", "l.img"}), Way::file, 0,
	[](const std::string &p) {
		return "7z x -so -spd " + p + " -i\\!@l.img";
	}},
    {"7z_brackets_and_a_quote", "7z", each_named({"a'[1].img", "a1.img"}),
	Way::file, 0, sevenzip_of("'a'\\''[1].img'")},
    {"tar_brackets", "tar", each_named({"disk[1].img", "disk1.img"}), Way::file,
	0, bsdtar_of("'disk\\[1\\].img'")},
    {"tar_star_beside_another", "tar", each_named({"*.img", "zz.img"}),
	Way::file, 0, bsdtar_of("'\\*.img'")},
    {"tar_backslash", "tar", each_named({"a\\b.img", "ab.img"}), Way::file, 0,
	bsdtar_of("'a\\\\b.img'")},
    {"tar_escape_sequence", "tar", each_named({"\x1b[2J.img", "b.img"}),
	Way::file, 0, bsdtar_of("$'\\E\\\\[2J.img'")},
    {"tar_stray_byte", "tar",
	each_named({"b\x9b"
		    "2J.img",
	    "b2J.img"}),
	Way::file, 0, bsdtar_of("$'b\\2332J.img'")},
    // Read front to back, the archive's second image is named.
    {"zip_from_a_pipe", "zip",
	each_named({"zz.img", "disk[1].img", "disk1.img"}), Way::pipe, 1,
	stream_of("'disk\\[1\\].img'")},
    {"tar_from_a_pipe", "tar", each_named({"a.img", "*.img", "zz.img"}),
	Way::pipe, 1, stream_of("'\\*.img'")},
    {"zip_from_a_fifo", "zip", each_named({"a.img", "b[2].img", "b2.img"}),
	Way::fifo, 1, stream_of("'b\\[2\\].img'")},
    {"zip_from_dev_stdin_on_the_file", "zip",
	each_named({"a[1].img", "a1.img"}), Way::dev_stdin_on_the_file, 0,
	stream_of("'a\\[1\\].img'")},
};

class PastedHint : public ::testing::TestWithParam<HintCase> {};

TEST_P(PastedHint, WritesTheEntryItNamesAlone)
{
	const HintCase &c = GetParam();
	SKIP_UNLESS_EMPTY(tools_for(c.kind));
	SKIP_UNLESS_EMPTY(why_missing({"bash", "unzip", "7z", "bsdtar"}));
	TempDir tmp;
	const std::string archive = tmp.path(std::string("in.") + c.kind);
	make_archive(c.kind, archive, c.entries);
	const std::string target = tmp.path("target");
	const std::string old = random_bytes(64 * 1024, 47);
	write_file(target, old);
	Outcome r;
	std::string path = archive;
	if (c.way == Way::file) {
		r = run_tool(archive, target);
	} else if (c.way == Way::pipe) {
		r = run_tool_from_pipe(archive, target);
		path = "/dev/stdin";
	} else if (c.way == Way::fifo) {
		path = tmp.path("fifo");
		r = run_tool_from_fifo(read_file(archive), path, target);
	} else {
		Launch how;
		how.argv = {"imgspill", "/dev/stdin", target};
		how.stdin_path = archive;
		r = launch(how);
		path = "/dev/stdin";
	}
	EXPECT_EQ(r.status, 251);
	// The first line names what was found; the second is the pipe.
	const size_t second = r.err.find('\n') + 1;
	ASSERT_NE(second, 0U) << r.err;
	const std::string lead = "Error: \"" + path + "\"";
	EXPECT_EQ(r.err.compare(0, lead.size(), lead), 0) << r.err;
	const std::string line = r.err.substr(second);
	EXPECT_EQ(line, hint(c.command(path), target));
	const bool streamed = c.named > 0;
	EXPECT_TRUE(read_file(target) ==
	    (streamed
		    ? c.entries[0].bytes + old.substr(c.entries[0].bytes.size())
		    : old));
	remove(target.c_str());
	EXPECT_TRUE(paste(line, tmp.dir(), archive)) << line;
	EXPECT_TRUE(read_file(target) == c.entries[c.named].bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PastedHint, ::testing::ValuesIn(hint_cases), CaseName());

// A path and a target of many quotes, deep in folders named by quotes
// (about 3,000 bytes each): the line names both whole, and pasted it
// writes the entry. The producer's failure fails the pasted pipeline.
TEST(PastedHints, HoldLongQuotedPathsWholeAndFailWithTheirProducer)
{
	SKIP_UNLESS_EMPTY(why_missing({"python3", "bash", "unzip"}));
	TempDir tmp;
	std::string deep = tmp.dir();
	for (int i = 0; i < 14; i++) {
		deep += "/" + std::string(200, '\'');
		ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
	}
	const std::string archive = deep + "/in.zip";
	const std::string target = deep + "/" + std::string(100, '\'');
	ASSERT_LT(target.size(), static_cast<size_t>(PATH_MAX));
	make_archive("zip", archive, each_named({"a.img", "b.img"}));
	const Outcome r = run_tool(archive, target);
	EXPECT_EQ(r.status, 251);
	const size_t second = r.err.find('\n') + 1;
	const std::string line = r.err.substr(second);
	EXPECT_EQ(
	    line, hint("unzip -p " + word(archive) + " a.img", word(target)));
	EXPECT_EQ(read_file(target), "");
	remove(target.c_str());
	EXPECT_TRUE(paste(line, tmp.dir(), archive)) << line;
	EXPECT_TRUE(read_file(target) == named("a.img").bytes);
	remove(archive.c_str());
	EXPECT_FALSE(paste(line, tmp.dir(), archive))
	    << "a pipeline whose unzip failed succeeded";
}

// The archive as its path names it, relative to the working folder: a
// path that begins with "-" gets "./" before it, so that no program takes
// it for an option, and one with pattern characters beside a file that
// they would match names its own archive (unzip would take the other).
TEST(PastedHints, NameTheArchiveItself)
{
	SKIP_UNLESS_EMPTY(
	    why_missing({"python3", "7z", "bash", "unzip", "bsdtar"}));
	const char *const kinds[] = {"zip", "7z", "tar"};
	for (const char *kind : kinds) {
		for (const char *stem : {"-in", "in[1]"}) {
			const std::string file = std::string(stem) + "." + kind;
			SCOPED_TRACE(file);
			TempDir tmp;
			make_archive(kind, tmp.path(file),
			    each_named({"a.img", "b.img"}));
			make_archive(kind, tmp.path(std::string("in1.") + kind),
			    {{"a.img", "the other archive's\n"},
				named("b.img")});
			Launch how;
			how.argv = {"imgspill", file, "target"};
			how.cwd = tmp.dir();
			const Outcome r = launch(how);
			EXPECT_EQ(r.status, 251);
			const std::string path =
			    stem[0] == '-' ? "./" + file : "'" + file + "'";
			// A zip whose path unzip would read as a pattern is
			// read by bsdtar.
			const std::string command =
			    std::string(kind) == "zip" && stem[0] == '-'
			    ? "unzip -p " + path + " a.img"
			    : std::string(kind) == "7z"
			    ? "7z x -so -spd " + path + " -- a.img"
			    : "bsdtar -xOf " + path + " -- a.img";
			EXPECT_EQ(r.err,
			    more_than_one(file, kind, "\"a.img\", \"b.img\"") +
				hint(command, "target"));
			EXPECT_EQ(read_file(tmp.path("target")), "");
			const std::string line =
			    r.err.substr(r.err.find('\n') + 1);
			EXPECT_TRUE(paste(line, tmp.dir(), "")) << line;
			EXPECT_TRUE(read_file(tmp.path("target")) ==
			    named("a.img").bytes);
		}
	}
}

}  // namespace
