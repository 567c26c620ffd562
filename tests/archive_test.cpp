// Images inside zip, 7z and tar archives, made by the real archivers at
// build time (tests/make_archives.sh): the one image among the entries
// reaches the target from a file, a pipe, a FIFO, /dev/stdin and onto a
// loop device; archives of no image or several, encrypted, split or holding
// another form are refused; cuts, a wrong CRC and damaged data end as every
// form's do; an archive named as the target is refused.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "expect_runs.h"
#include "form_fixtures.h"
#include "forms.h"
#include "gz.h"
#include "harness.h"
#include "loop_device.h"

namespace {

using named_case::operator<<;

std::string archive_path(const std::string &name)
{
	return std::string(ARCHIVES_DIR) + "/" + name;
}

std::string why_no_archive(const std::string &name)
{
	return exists(archive_path(name)) ? ""
					  : "the fixture " + name +
		" was not made: its archiver was not found when building";
}

std::string why_not_installed(const std::string &tool)
{
	bool ok = false;
	shell("command -v " + tool, &ok);
	return ok ? "" : tool + " is not installed";
}

const std::string &chunk_image()
{
	static const std::string image = large_image().substr(0, chunk);
	return image;
}

const std::string &empty_image()
{
	static const std::string image;
	return image;
}

// 9 MiB of data, a hole of 4 MiB across the first chunk's end, then 1 MiB
// of data, as make_archives.sh makes sparse.img.
const std::string &sparse_image()
{
	static const std::string image = [] {
		std::string bytes =
		    (large_image() + small_image()).substr(0, 9 * mib);
		bytes.append(4 * mib, '\0');
		return bytes + small_image().substr(0, mib);
	}();
	return image;
}

// The first 100,000 bytes of small.img, as make_archives.sh makes tiny.img.
const std::string &tiny_image()
{
	static const std::string image = small_image().substr(0, 100000);
	return image;
}

// A chunk, then gzip's magic where the second chunk begins.
const std::string &gzip_magic_later_image()
{
	static const std::string image =
	    chunk_image() + "\x1f\x8b" + small_image().substr(0, mib);
	return image;
}

// The name of the archive's form in messages, and the command that writes
// one entry on standard output, from the fixture's name.
std::string form_of(const std::string &fixture)
{
	if (fixture.compare(0, 3, "zip") == 0)
		return "zip";
	if (fixture.compare(0, 2, "7z") == 0)
		return "7z";
	return "tar";
}

std::string pipe_line(const std::string &fixture, const std::string &path,
    const std::string &entry, const std::string &target)
{
	const std::string form = form_of(fixture);
	// From a pipe, the line reads what fed the tool (entries_test.cpp
	// pastes each form of the line).
	const std::string command = path == "/dev/stdin"
	    ? "... | bsdtar -xOf - --"
	    : form == "zip" ? "unzip -p " + path
	    : form == "7z"  ? "7z x -so -spd " + path + " --"
			    : "bsdtar -xOf " + path + " --";
	return "Write it through a pipe: set -o pipefail; " + command + " " +
	    entry + " | sudo imgspill /dev/stdin " + target + "\n";
}

// An archive whose one image is written, by every archiver and shape.
struct WrittenCase {
	std::string name;
	std::string fixture;
	const std::string &(*image)();
};

std::vector<WrittenCase> written_cases()
{
	std::vector<WrittenCase> cases;
	auto add = [&](const std::string &fixture,
		       const std::string &(*image)()) {
		std::string name = fixture;
		for (char &c : name)
			if (c == '-')
				c = '_';
		cases.push_back({name, fixture, image});
	};
	// Beside a folder, a checksum, a README and macOS metadata.
	for (const char *archiver : {"zip", "zip_stored", "zip_pipe", "zip64",
		 "zip_bzip2", "zip_lzma", "7z5", "7z9"})
		add(std::string(archiver) + "-companions", small_image);
	for (const char *format : {"ustar", "pax", "gnu", "v7"})
		for (const char *compressor :
		    {"", "_gz", "_xz", "_zst", "_bz2"})
			add(std::string("tar_") + format + compressor +
				"-companions",
			    small_image);
	for (const char *archiver : {"zip", "7z5", "tar_pax", "tar_pax_xz"}) {
		add(std::string(archiver) + "-empty", empty_image);
		add(std::string(archiver) + "-chunk", chunk_image);
		add(std::string(archiver) + "-large", large_image);
	}
	add("zip_stored-large", large_image);
	add("zip_stdin-small", small_image);
	// Bytes after the end of central directory record are ignored, as
	// unzip ignores them.
	add("zip_trailing-companions", small_image);
	// A filter that libarchive 3.6 decodes, among those it does not.
	add("7z_ppc-small", small_image);
	// GNU tar's sparse entry: the hole is zeros, the data after it in
	// its place.
	add("tar_gnu_sparse-sparse", sparse_image);
	// Only the image's first chunk is judged for another form's magic.
	add("zip-gzip_magic_later", gzip_magic_later_image);
	// A comment of 13 bytes after the end record, and of 65535.
	add("zip_comment-small", small_image);
	add("zip_long_comment-small", small_image);
	// zip64's end record and locator before the end record, all of the
	// zip in the bytes kept of its end.
	add("zip_fz-tiny", tiny_image);
	// A CP437 name, whose UTF-8 form libarchive takes from its Unicode
	// Path field: the central directory lists it so.
	add("zip_unicode_path-latin_image", small_image);
	return cases;
}

class Written : public ::testing::TestWithParam<WrittenCase> {};

// From a file and from a pipe; a 7z, whose index is at its end, only from
// a file, and refused from a pipe with nothing written.
TEST_P(Written, TheImageAloneReachesTheTarget)
{
	const WrittenCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_archive(c.fixture));
	TempDir tmp;
	const std::string path = archive_path(c.fixture);
	if (form_of(c.fixture) != "7z") {
		expect_each_run_writes(path, tmp.path("target"), c.image());
		return;
	}
	const Outcome r = run_tool(path, tmp.path("target"));
	EXPECT_EQ(r.out, progress(chunks_for(c.image().size())));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == c.image());
	const Outcome piped = run_tool_from_pipe(path, tmp.path("piped"));
	EXPECT_EQ(piped.out, "");
	EXPECT_EQ(piped.err,
	    "Error: \"/dev/stdin\" is a 7z archive, which keeps its index at "
	    "its end: it cannot be read from a pipe. Name the file itself.\n");
	EXPECT_EQ(piped.status, 251);
	EXPECT_EQ(read_file(tmp.path("piped")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Written, ::testing::ValuesIn(written_cases()), CaseName());

// Refused with status 251. Where the archive is a file that can be listed,
// or its first entries tell, before anything is written; where a second
// image follows the first in a stream, after the first is written.
struct RefusedCase {
	const char *name;
	const char *fixture;
	bool from_pipe;
	// What standard output and error hold, of the input's path and the
	// target's.
	std::function<std::string(const std::string &)> out;
	std::function<std::string(const std::string &, const std::string &)>
	    err;
	const std::string &(*written)();  // what is written over the target
};

std::string nothing(const std::string &)
{
	return "";
}
std::string descriptor_line(const std::string &)
{
	return "Writing to 3\n";
}
std::string one_chunk(const std::string &)
{
	return progress(1);
}

auto no_image(const char *fixture)
{
	return [fixture](const std::string &p, const std::string &) {
		return "Error: \"" + p + "\" holds a " + form_of(fixture) +
		    " archive with no disk image in it; its files: "
		    "\"disk/README.txt\", \"disk/small.img.sha256\".\n";
	};
}

auto two_listed(const char *fixture)
{
	return [fixture](const std::string &p, const std::string &t) {
		return "Error: \"" + p + "\" holds a " + form_of(fixture) +
		    " archive of more than one disk image: \"disk/small.img\", "
		    "\"large.img\".\n" +
		    pipe_line(fixture, p, "disk/small.img", t);
	};
}

auto two_streamed(const char *fixture)
{
	return [fixture](const std::string &p, const std::string &t) {
		return "Error: \"" + p + "\" holds a " + form_of(fixture) +
		    " archive of more than one disk image: \"disk/small.img\" "
		    "is on the target, and \"large.img\" follows it.\n" +
		    pipe_line(fixture, p, "large.img", t);
	};
}

auto encrypted(const char *fixture)
{
	return [fixture](const std::string &p, const std::string &t) {
		return "Error: \"" + p +
		    "\" holds \"disk/small.img\" encrypted: it cannot be read "
		    "without its password.\n" +
		    pipe_line(fixture, p, "disk/small.img", t);
	};
}

std::string encrypted_names(const std::string &p, const std::string &)
{
	return "Error: \"" + p +
	    "\" is an encrypted 7z archive, its names too: it cannot be read "
	    "without its password.\n";
}

auto no_file(const char *fixture)
{
	return [fixture](const std::string &p, const std::string &) {
		return "Error: \"" + p + "\" holds a " + form_of(fixture) +
		    " archive with no disk image in it; its files: none.\n";
	};
}

const std::string &link_text()
{
	static const std::string text = "../disk/small.img";
	return text;
}

std::string link_on_the_target(const std::string &p, const std::string &)
{
	return "Error: \"" + p +
	    "\" holds \"web/link.img\" as a symbolic link, not a disk image: "
	    "its text is on the target.\n";
}

std::string unlisted(const std::string &p, const std::string &)
{
	return "Error: \"" + p +
	    "\" holds a zip archive whose central directory does not list "
	    "\"disk/small.img\", which is on the target: read from a file, the "
	    "archive does not hold it.\n";
}

auto inside(const char *fixture, const char *entry, const char *what)
{
	return [=](const std::string &p, const std::string &t) {
		return "Error: \"" + p + "\" holds \"" + entry + "\", " + what +
		    ", inside its " + form_of(fixture) +
		    " archive: it is not a disk image itself.\n" +
		    pipe_line(fixture, p, entry, t);
	};
}

const RefusedCase refused_cases[] = {
    {"zip_of_no_image", "zip-none", false, nothing, no_image("zip-none"),
	nullptr},
    {"zip_of_no_image_from_a_pipe", "zip-none", true, nothing,
	no_image("zip-none"), nullptr},
    {"7z_of_no_image", "7z5-none", false, nothing, no_image("7z5-none"),
	nullptr},
    {"tar_of_no_image", "tar_pax-none", false, nothing,
	no_image("tar_pax-none"), nullptr},
    {"tar_in_xz_of_no_image", "tar_pax_xz-none", false, descriptor_line,
	no_image("tar_pax_xz-none"), nullptr},
    {"zip_of_two_images", "zip-two", false, nothing, two_listed("zip-two"),
	nullptr},
    {"7z_of_two_images", "7z5-two", false, nothing, two_listed("7z5-two"),
	nullptr},
    {"tar_of_two_images", "tar_pax-two", false, nothing,
	two_listed("tar_pax-two"), nullptr},
    {"zip_of_two_images_from_a_pipe", "zip-two", true, one_chunk,
	two_streamed("zip-two"), small_image},
    {"zip_with_data_descriptors_of_two_images", "zip_pipe-two", true, one_chunk,
	two_streamed("zip_pipe-two"), small_image},
    {"tar_of_two_images_from_a_pipe", "tar_pax-two", true, one_chunk,
	two_streamed("tar_pax-two"), small_image},
    {"tar_in_xz_of_two_images", "tar_pax_xz-two", false, one_chunk,
	two_streamed("tar_pax_xz-two"), small_image},
    {"zip_encrypted", "zip_encrypted-companions", false, nothing,
	encrypted("zip_encrypted-companions"), nullptr},
    {"zip_encrypted_from_a_pipe", "zip_encrypted-companions", true, nothing,
	encrypted("zip_encrypted-companions"), nullptr},
    {"7z_encrypted", "7z_encrypted-companions", false, nothing,
	encrypted("7z_encrypted-companions"), nullptr},
    {"7z_with_its_names_encrypted", "7z_encrypted_names-companions", false,
	nothing, encrypted_names, nullptr},
    {"zip_of_an_xz_image", "zip-xz_inside", false, descriptor_line,
	inside("zip-xz_inside", "disk/small.img.xz", "an xz image"), nullptr},
    {"7z_of_an_xz_image", "7z5-xz_inside", false, descriptor_line,
	inside("7z5-xz_inside", "disk/small.img.xz", "an xz image"), nullptr},
    {"tar_in_xz_of_an_xz_image", "tar_pax_xz-xz_inside", true, descriptor_line,
	inside("tar_pax_xz-xz_inside", "disk/small.img.xz", "an xz image"),
	nullptr},
    {"zip_of_a_tar", "zip-tar_inside", true, descriptor_line,
	inside("zip-tar_inside", "disk/inner.tar", "a tar archive"), nullptr},
    {"tar_of_a_tar", "tar_pax-tar_inside", false, descriptor_line,
	inside("tar_pax-tar_inside", "disk/inner.tar", "a tar archive"),
	nullptr},
    {"zip_of_a_web_page", "zip-html_inside", false, descriptor_line,
	inside("zip-html_inside", "web/disk.img.xz", "a web page"), nullptr},
    {"zip_of_a_web_page_from_a_pipe", "zip-html_inside", true, descriptor_line,
	inside("zip-html_inside", "web/disk.img.xz", "a web page"), nullptr},
    {"tar_of_a_web_page_from_a_pipe", "tar_pax-html_inside", true,
	descriptor_line,
	inside("tar_pax-html_inside", "web/disk.img.xz", "a web page"),
	nullptr},
    // From a file, libarchive reads the link's type in the central
    // directory; from a pipe, the local header has none, and the link's
    // text is written before the central directory tells.
    {"zip_of_a_symbolic_link", "zip_symlink-link", false, nothing,
	no_file("zip_symlink-link"), nullptr},
    {"zip_of_a_symbolic_link_from_a_pipe", "zip_symlink-link", true, one_chunk,
	link_on_the_target, link_text},
    // A comment that ends with an end of central directory record of no
    // entries: a file's reader takes it for the archive's, as unzip does
    // ("zipfile is empty"); read front to back, the image is written
    // before the end tells.
    {"zip_whose_comment_holds_an_end_record", "zip_fake_end-companions", false,
	nothing, no_file("zip_fake_end-companions"), nullptr},
    {"zip_whose_comment_holds_an_end_record_from_a_pipe",
	"zip_fake_end-companions", true, one_chunk, unlisted, small_image},
};

// Runs the tool on fixture, from the file or through a pipe, over a target
// that holds old, 64 KiB of bytes of seed; named is the path the messages
// name.
struct OverOld {
	TempDir tmp;
	std::string old, path, named;
	Outcome r;
	OverOld(const char *fixture, bool from_pipe, unsigned seed)
	    : old(random_bytes(64 * 1024, seed))
	    , path(archive_path(fixture))
	    , named(from_pipe ? "/dev/stdin" : path)
	{
		write_file(tmp.path("target"), old);
		r = from_pipe ? run_tool_from_pipe(path, tmp.path("target"))
			      : run_tool(path, tmp.path("target"));
	}
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithItsOwnMessage)
{
	const RefusedCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_archive(c.fixture));
	OverOld run(c.fixture, c.from_pipe, 3);
	const TempDir &tmp = run.tmp;
	const std::string &old = run.old;
	const std::string &named = run.named;
	const Outcome &r = run.r;
	// libarchive before 3.6 (Debian 11's 3.4.3) finds the comment's end
	// record, read from the file, damaged: a fault, also with nothing
	// written, and no image written as the archive's.
	if (!c.from_pipe &&
	    c.fixture == std::string("zip_fake_end-companions") &&
	    r.status == 1) {
		printf("seen: libarchive's verdict of a damaged zip\n");
		EXPECT_EQ(r.out, "Writing to 3\n");
		EXPECT_EQ(r.err,
		    "imgspill: " + named + ": zip: Damaged Zip archive\n");
		EXPECT_TRUE(read_file(tmp.path("target")) == old);
		return;
	}
	EXPECT_EQ(r.out, c.out(named));
	EXPECT_EQ(r.err, c.err(named, tmp.path("target")));
	EXPECT_EQ(r.status, 251);
	// Written in place: what the target held beyond stays.
	const std::string written = c.written != nullptr ? c.written() : "";
	EXPECT_TRUE(read_file(tmp.path("target")) ==
	    (written.size() >= old.size()
		    ? written
		    : written + old.substr(written.size())));
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Refused, ::testing::ValuesIn(refused_cases), CaseName());

// The tool run with LC_ALL set to locale, from a file or a pipe.
Outcome run_in_locale(const std::string &locale, const std::string &input,
    const std::string &target, bool from_pipe)
{
	Launch how;
	how.env = {"LC_ALL=" + locale};
	how.argv = {"imgspill", input, target};
	if (from_pipe) {
		how.program = "bash";
		how.argv = {"bash", "-c",
		    "cat -- \"$1\" | exec -a imgspill \"$2\" /dev/stdin \"$3\"",
		    "bash", input, tool_path(), target};
	}
	return launch(how);
}

// Names outside ASCII, which zip (flagged as UTF-8) and 7z (in UTF-16)
// give in Unicode and a tar as its bytes: the same under the C locale and
// a UTF-8 one, as bsdtar and unzip show them, and every rule on names sees
// them whole (a companion, by its name's end). Without an error text, the
// image is written.
struct NameCase {
	const char *name;
	const char *fixture;
	std::function<std::string(const std::string &, const std::string &)>
	    err;
};

// No image: the files are named, and no command is offered.
auto only_note(const char *fixture, const char *note)
{
	return [=](const std::string &p, const std::string &) {
		return "Error: \"" + p + "\" holds a " + form_of(fixture) +
		    " archive with no disk image in it; its files: \"" + note +
		    "\".\n";
	};
}

const NameCase name_cases[] = {
    {"zip_of_a_greek_note", "zip_utf8-greek_note",
	only_note("zip_utf8-greek_note", "Γειά σου Κόσμε.txt")},
    {"zip_of_an_image_and_a_greek_checksum", "zip_utf8-greek_checksum",
	nullptr},
    {"7z_of_an_image_and_a_greek_checksum", "7z5-greek_checksum", nullptr},
    {"gnu_tar_of_a_latin_note", "tar_gnu-latin_note",
	only_note("tar_gnu-latin_note", "dïsk.txt")},
    {"pax_tar_of_a_latin_note", "tar_pax-latin_note",
	only_note("tar_pax-latin_note", "dïsk.txt")},
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, AreTheArchivesOwnInEveryLocale)
{
	const NameCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_archive(c.fixture));
	// The tool reads names in it; without it they stay ASCII alone.
	const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
	SKIP_UNLESS_EMPTY(
	    utf8 == nullptr ? "the system has no C.UTF-8 locale" : "");
	freelocale(utf8);
	TempDir tmp;
	const std::string path = archive_path(c.fixture);
	for (const char *locale : {"C", "C.UTF-8"})
		for (const bool from_pipe : {false, true}) {
			// A 7z from a pipe is refused as such.
			if (from_pipe && form_of(c.fixture) == "7z")
				continue;
			SCOPED_TRACE(std::string(locale) +
			    (from_pipe ? ", from a pipe" : ", from a file"));
			remove(tmp.path("target").c_str());
			const Outcome r = run_in_locale(
			    locale, path, tmp.path("target"), from_pipe);
			const std::string named =
			    from_pipe ? "/dev/stdin" : path;
			const std::string target =
			    read_file(tmp.path("target"));
			if (c.err == nullptr) {
				EXPECT_EQ(r.out, progress(1));
				EXPECT_EQ(r.err, "");
				EXPECT_EQ(r.status, 0);
				EXPECT_TRUE(target == small_image());
				continue;
			}
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, c.err(named, tmp.path("target")));
			EXPECT_EQ(r.status, 251);
			EXPECT_EQ(target, "");
		}
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Names, ::testing::ValuesIn(name_cases), CaseName());

// Two images in a GNU tar, the first named outside ASCII (in UTF-8, as its
// bytes): under either locale it is named as it is in the message and the
// command, never as "?". Read from a pipe, the first is written and the
// second named.
TEST(ImageNames, OfAGnuTarOutsideAsciiAreShownAsTheyAre)
{
	const std::string fixture = "tar_gnu-latin_images";
	SKIP_UNLESS_EMPTY(why_no_archive(fixture));
	const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
	SKIP_UNLESS_EMPTY(
	    utf8 == nullptr ? "the system has no C.UTF-8 locale" : "");
	freelocale(utf8);
	TempDir tmp;
	const std::string path = archive_path(fixture);
	const std::string target = tmp.path("target");
	for (const char *locale : {"C", "C.UTF-8"}) {
		SCOPED_TRACE(locale);
		remove(target.c_str());
		const Outcome r = run_in_locale(locale, path, target, false);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    "Error: \"" + path +
			"\" holds a tar archive of more than one disk image: "
			"\"dïsk.img\", \"disk/small.img\".\n" +
			pipe_line(fixture, path, "'dïsk.img'", target));
		EXPECT_EQ(r.status, 251);
		EXPECT_EQ(read_file(target), "");
		remove(target.c_str());
		const Outcome piped = run_in_locale(locale, path, target, true);
		EXPECT_EQ(piped.out, progress(1));
		EXPECT_EQ(piped.err,
		    "Error: \"/dev/stdin\" holds a tar archive of more than "
		    "one "
		    "disk image: \"dïsk.img\" is on the target, and "
		    "\"disk/small.img\" follows it.\n" +
			pipe_line(
			    fixture, "/dev/stdin", "disk/small.img", target));
		EXPECT_EQ(piped.status, 251);
		EXPECT_TRUE(read_file(target) == small_image());
	}
}

// A method or filter of 7-Zip's that libarchive 3.6 cannot decode, where
// 7z and unzip decode it: refused as the tool's own limit, with nothing
// written; not a corrupt archive. A libarchive that decodes it writes the
// image, and the case says which it saw.
struct UndecodableCase {
	const char *name;
	const char *fixture;
	bool from_pipe;
	const char *why;  // libarchive's text
};

const UndecodableCase undecodable_cases[] = {
    {"7z_with_the_arm64_filter", "7z_arm64-small", false,
	"Unexpected codec ID: a"},
    {"7z_with_the_risc_v_filter", "7z_riscv-small", false,
	"Unexpected codec ID: b"},
    {"7z_in_deflate64", "7z_deflate64-small", false, "Unknown codec ID: 40109"},
    {"7z_with_a_delta_filter_before_ppmd", "7z_delta_ppmd-small", false,
	"Unsupported filter 3 for 30401"},
    {"7z_with_two_filters_in_a_row", "7z_two_filters-small", false,
	"The file content is encoded with many filters, but currently not "
	"supported"},
    {"7z_with_bcj2_streams_stored", "7z_bcj2-small", false,
	"Unsupported form of BCJ2 streams"},
    {"zip_in_deflate64", "zip_deflate64-small", false,
	"Unsupported ZIP compression method (9: deflation-64-bit)"},
    {"zip_in_deflate64_from_a_pipe", "zip_deflate64-small", true,
	"Unsupported ZIP compression method (9: deflation-64-bit)"},
};

class Undecodable : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(Undecodable, IsRefusedAsThisBuildsLimit)
{
	const UndecodableCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_archive(c.fixture));
	OverOld run(c.fixture, c.from_pipe, 4);
	const TempDir &tmp = run.tmp;
	const std::string &old = run.old;
	const std::string &named = run.named;
	const Outcome &r = run.r;
	const std::string target = read_file(tmp.path("target"));
	if (r.status == 0) {
		std::cout << "libarchive outcome: decoded\n";
		EXPECT_EQ(r.out, progress(1));
		EXPECT_EQ(r.err, "");
		// The image is longer than what the target held.
		EXPECT_TRUE(target == small_image());
		return;
	}
	std::cout << "libarchive outcome: cannot decode\n";
	EXPECT_EQ(r.out, "Writing to 3\n");
	EXPECT_EQ(r.err,
	    "Error: \"" + named +
		"\" holds \"disk/small.img\" in a form this "
		"build cannot decode (" +
		c.why + ").\n" +
		pipe_line(
		    c.fixture, named, "disk/small.img", tmp.path("target")));
	EXPECT_EQ(r.status, 251);
	EXPECT_TRUE(target == old);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Undecodable, ::testing::ValuesIn(undecodable_cases), CaseName());

// Archives that no archiver here writes: an empty zip and an empty 7z hold
// no image; a split zip's first part, by its name or its spanning marker,
// and a 7z named as the first part of a split one whose index lies beyond
// its end, are refused as parts (the names of parts: entries_test.cpp).
TEST(RefusedArchives, EmptyAndSplit)
{
	SKIP_UNLESS_EMPTY(why_no_archive("7z5-large"));
	SKIP_UNLESS_EMPTY(why_no_archive("zip-companions"));
	TempDir tmp;
	const std::string cut_7z = read_file(archive_path("7z5-large"));
	struct Crafted {
		const char *file;
		std::string bytes;
		std::string says;
	};
	const Crafted cases[] = {
	    {"empty.zip", "PK\x05\x06" + std::string(18, '\0'),
		"holds a zip archive with no disk image in it; its files: "
		"none."},
	    {"empty.7z", empty_7z_archive(),
		"holds a 7z archive with no disk image in it; its files: "
		"none."},
	    {"disk.z01",
		"PK\x07\x08" + read_file(archive_path("zip-companions")),
		"is part 1 of a split zip archive: unpack the parts first.\n"
		"Unpack them: 7z x " +
		    tmp.path("disk.zip")},
	    {"disk.7z.001", cut_7z.substr(0, cut_7z.size() / 2),
		"is part 1 of a split 7z archive: join the parts into one "
		"archive first.\nJoin them: cat " +
		    tmp.path("disk.7z") + ".[0-9][0-9][0-9] > " +
		    tmp.path("disk.7z")},
	    // Told by its first bytes under another name: a split zip's
	    // first part begins with the spanning marker.
	    {"disk.zip",
		"PK\x07\x08" + read_file(archive_path("zip-companions")),
		"is one part of a split zip archive: join the parts into "
		"one archive first."},
	};
	for (const Crafted &c : cases) {
		SCOPED_TRACE(c.file);
		write_file(tmp.path(c.file), c.bytes);
		remove(tmp.path("target").c_str());
		const Outcome r =
		    run_tool(tmp.path(c.file), tmp.path("target"));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    "Error: \"" + tmp.path(c.file) + "\" " + c.says + "\n");
		EXPECT_EQ(r.status, 251);
		EXPECT_EQ(read_file(tmp.path("target")), "");
	}
}

// The bytes libarchive's own tool writes of an entry of a damaged archive
// before it fails: what the tool must have written where the input is cut
// (for a tar inside a compressed form, the form's own tool decodes first).
std::string reference(
    const std::string &damaged, const char *decode, const char *entry)
{
	TempDir tmp;
	write_file(tmp.path("in"), damaged);
	const std::string command = decode[0] != '\0'
	    ? std::string(decode) + " < '" + tmp.path("in") +
		"' 2>/dev/null | bsdtar -xOf - " + entry
	    : "bsdtar -xOf '" + tmp.path("in") + "' " + entry;
	shell(command + " > '" + tmp.path("out") + "' 2>/dev/null");
	return read_file(tmp.path("out"));
}

size_t central_directory(const std::string &zip)
{
	return zip.find("PK\x01\x02");
}

// A cut (status 247, everything decoded written) or damaged data (status
// 1, the chunk in which the fault was met not written).
struct FaultCase {
	const char *name;
	const char *fixture;
	std::function<std::string(const std::string &)> damage;
	int status;
	// The message, of the input's path; where a fault's text is
	// libarchive's own, its beginning.
	std::function<std::string(const std::string &)> err;
	bool err_is_prefix;
	// What the target holds, of the damaged input; where the fault was
	// met after some chunks, what the reference writes, of which the
	// target holds the whole chunks before the fault's.
	std::function<std::string(const std::string &)> written;
	bool chunks_before_the_fault = false;
	// Run from a pipe as well, with the same outcome.
	bool also_from_a_pipe = false;
	// Where the fault is met depends on libarchive's blocks: libarchive
	// 3.6 (Debian 12's) gives the wrong CRC of a deflated entry with a
	// block after the first chunk, which is then written; another release
	// may give it with a block that reaches into the first chunk, which is
	// then kept back. Either is right; the case says which it saw.
	bool chunk_kept_back_elsewhere = false;
};

// The libarchive release of the machine's bsdtar, which the tool's comes
// from: "3.6.2".
std::string libarchive_release()
{
	const std::string version = shell("bsdtar --version 2>/dev/null");
	const size_t at = version.find("libarchive ");
	if (at == std::string::npos)
		return "";
	const size_t from = at + 11;
	return version.substr(from, version.find(' ', from) - from);
}

std::string bsdtar_of_large(const std::string &d)
{
	return reference(d, "", "large.img");
}

// bsdtar drops the block that comes with a wrong CRC; unzip writes it.
std::string unzip_of_large(const std::string &d)
{
	TempDir tmp;
	write_file(tmp.path("in.zip"), d);
	shell("unzip -p '" + tmp.path("in.zip") + "' large.img > '" +
	    tmp.path("out") + "' 2>/dev/null");
	return read_file(tmp.path("out"));
}

std::string cut_text(const std::string &form)
{
	return "Error: the image is cut short inside its " + form + " data.\n";
}

std::string half(const std::string &s)
{
	return s.substr(0, s.size() / 2);
}

std::string flipped(const std::string &s, size_t at)
{
	std::string damaged = s;
	damaged[at] = static_cast<char>(damaged[at] ^ 0x55);
	return damaged;
}

// A zip whose CRC-32 of its one entry, in its local header and its central
// directory, is one off.
std::string crc_one_off(const std::string &zip)
{
	std::string damaged = zip;
	for (const size_t at : {size_t{14}, central_directory(zip) + 16})
		damaged[at] = static_cast<char>(zip[at] ^ 1);
	return damaged;
}

// A bit flipped in the mode of the header of the tar's entry large.img,
// which follows disk/small.img: its checksum no longer matches.
std::string second_header_flipped(const std::string &tar)
{
	size_t at = 0;
	while (at + 512 <= tar.size() &&
	    !(tar.compare(at, 10, std::string("large.img\0", 10)) == 0 &&
		tar.compare(at + 257, 5, "ustar") == 0))
		at += 512;
	return flipped(tar, at + 100);
}

std::string damaged_tar(const std::string &path)
{
	return "imgspill: " + path + ": tar: Damaged tar archive\n";
}

std::string crc_message(const std::string &path)
{
	const uLong crc =
	    crc32(0, reinterpret_cast<const Bytef *>(large_image().data()),
		static_cast<uInt>(large_image().size()));
	char text[128];
	snprintf(text, sizeof text, "ZIP bad CRC: 0x%lx should be 0x%lx", crc,
	    crc ^ 1);
	return "imgspill: " + path + ": zip: " + text + "\n";
}

const FaultCase fault_cases[] = {
    {"zip_cut_inside_the_data", "zip-large", half, 247,
	[](const std::string &) { return cut_text("zip"); }, false,
	[](const std::string &d) { return reference(d, "", "large.img"); }},
    {"zip_cut_before_its_central_directory", "zip-large",
	[](const std::string &z) { return z.substr(0, central_directory(z)); },
	247, [](const std::string &) { return cut_text("zip"); }, false,
	[](const std::string &) { return large_image(); }},
    {"zip_cut_inside_its_end_record", "zip-large",
	[](const std::string &z) { return z.substr(0, z.size() - 5); }, 247,
	[](const std::string &) { return cut_text("zip"); }, false,
	[](const std::string &) { return large_image(); }},
    // The local header's magic, and no more: a zip cut there.
    {"zip_cut_after_its_magic", "zip-large",
	[](const std::string &z) { return z.substr(0, 4); }, 247,
	[](const std::string &) { return cut_text("zip"); }, false,
	[](const std::string &) { return std::string(); }},
    {"tar_cut_inside_the_data", "tar_pax-large", half, 247,
	[](const std::string &) { return cut_text("tar"); }, false,
	[](const std::string &d) { return reference(d, "", "large.img"); }},
    {"tar_in_xz_cut", "tar_pax_xz-large", half, 247,
	[](const std::string &) { return cut_text("xz"); }, false,
	[](const std::string &d) {
		return reference(d, "xz -dc", "large.img");
	}},
    {"tar_in_zstd_cut", "tar_ustar_zst-companions", half, 247,
	[](const std::string &) { return cut_text("zstd"); }, false,
	[](const std::string &d) {
		return reference(d, "zstd -dcq", "disk/small.img");
	}},
    {"tar_in_gzip_cut", "tar_gnu_gz-companions", half, 247,
	[](const std::string &) { return std::string("failed gzclose"); },
	false,
	[](const std::string &d) {
		return reference(d, "gzip -dc", "disk/small.img");
	}},
    {"7z_cut", "7z5-large", half, 247,
	[](const std::string &) { return cut_text("7z"); }, false,
	[](const std::string &) { return std::string(); }},
    {"zip_crc_one_off_found_in_the_last_chunk", "zip_stored-large", crc_one_off,
	1, crc_message, false,
	[](const std::string &) { return chunk_image(); }},
    // Deflated, the wrong CRC comes with the image's last block, which
    // holds the first chunk's last bytes too: that chunk is written.
    {"zip_deflated_crc_one_off_found_in_the_last_chunk", "zip-large",
	crc_one_off, 1, crc_message, false,
	[](const std::string &) { return chunk_image(); }, false, true, true},
    {"zip_deflate_data_flipped", "zip-large",
	[](const std::string &z) { return flipped(z, 200000); }, 1,
	[](const std::string &p) { return "imgspill: " + p + ": zip: "; }, true,
	unzip_of_large, true},
    {"7z_data_flipped", "7z5-large",
	[](const std::string &z) { return flipped(z, 200000); }, 1,
	[](const std::string &p) { return "imgspill: " + p + ": 7z: "; }, true,
	bsdtar_of_large, true},
    {"tar_in_xz_data_flipped", "tar_pax_xz-large",
	[](const std::string &z) { return flipped(z, 200000); }, 1,
	[](const std::string &p) {
		return "imgspill: " + p + ": xz: compressed data is corrupt\n";
	},
	false,
	[](const std::string &d) {
		return reference(d, "xz -dc", "large.img");
	},
	true},
    {"zip_cut_inside_its_central_directory", "zip-large",
	[](const std::string &z) {
		return z.substr(0, central_directory(z) + 30);
	},
	247, [](const std::string &) { return cut_text("zip"); }, false,
	[](const std::string &) { return large_image(); }, false, true},
    // libarchive takes the header for damaged and would go on to the next
    // (ARCHIVE_RETRY), as GNU tar does, with status 2: the fault is found
    // before the chunk that holds the first image's end is handed on.
    {"tar_header_after_the_image_damaged", "tar_ustar-two",
	second_header_flipped, 1, damaged_tar, false,
	[](const std::string &) { return std::string(); }, false, true},
    // The first header's checksum does not match: told as a tar by its
    // magic, the archive is one that libarchive cannot open, listed from a
    // file or read from a pipe.
    {"tar_first_header_damaged", "tar_ustar-companions",
	[](const std::string &t) { return flipped(t, 100); }, 1,
	[](const std::string &p) {
		return "imgspill: " + p +
		    ": tar: Unrecognized archive format\n";
	},
	false, [](const std::string &) { return std::string(); }, false, true},
    // Behind a pax header, libarchive fails at once (ARCHIVE_FATAL).
    {"tar_header_after_a_pax_header_damaged", "tar_pax-two",
	second_header_flipped, 1, damaged_tar, false,
	[](const std::string &) { return std::string(); }, false, true},
    // A pax size 100,000 bytes short of the data: libarchive meets the rest
    // of the data where the next header should be, as GNU tar does.
    {"tar_pax_size_smaller_than_the_data", "tar_pax_short_size-small",
	[](const std::string &t) { return t; }, 1, damaged_tar, false,
	[](const std::string &) { return std::string(); }, false, true},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndAsEveryFormsDo)
{
	const FaultCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_archive(c.fixture));
	SKIP_UNLESS_EMPTY(why_not_installed("bsdtar"));
	TempDir tmp;
	const std::string damaged =
	    c.damage(read_file(archive_path(c.fixture)));
	write_file(tmp.path("in"), damaged);
	const std::string want = c.written(damaged);
	for (const bool from_pipe : {false, true}) {
		if (from_pipe && !c.also_from_a_pipe)
			continue;
		SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
		remove(tmp.path("target").c_str());
		const Outcome r = from_pipe
		    ? run_tool_from_pipe(tmp.path("in"), tmp.path("target"))
		    : run_tool(tmp.path("in"), tmp.path("target"));
		const std::string named =
		    from_pipe ? "/dev/stdin" : tmp.path("in");
		const std::string target = read_file(tmp.path("target"));
		EXPECT_EQ(r.status, c.status);
		if (c.err_is_prefix)
			EXPECT_EQ(
			    r.err.substr(0, c.err(named).size()), c.err(named))
			    << r.err;
		else
			EXPECT_EQ(r.err, c.err(named));
		EXPECT_EQ(r.out,
		    progress(target.size() / chunk +
			(c.status == 247 && target.size() % chunk != 0)));
		if (c.chunk_kept_back_elsewhere && target.empty() &&
		    libarchive_release().compare(0, 4, "3.6.") != 0) {
			printf(
			    "seen: libarchive %s gave the fault with a block "
			    "of the first chunk, which was kept back\n",
			    libarchive_release().c_str());
			continue;
		}
		if (c.chunks_before_the_fault) {
			EXPECT_EQ(target.size() % chunk, 0U);
			EXPECT_LT(target.size(), large_image().size());
			EXPECT_TRUE(target == want.substr(0, target.size()));
		} else {
			EXPECT_EQ(target.size(), want.size());
			EXPECT_TRUE(target == want);
		}
	}
}

// Where a zip's data descriptor (after the entry's data) and its central
// directory disagree, a file's reader takes the central directory, as
// unzip does; read front to back, the descriptor is checked as the entry
// ends, before the central directory is read (see the manual page).
TEST(ZipDataDescriptor, IsCheckedFromAPipeAndTheCentralDirectoryFromAFile)
{
	SKIP_UNLESS_EMPTY(why_no_archive("zip_pipe-companions"));
	const std::string zip = read_file(archive_path("zip_pipe-companions"));
	const size_t descriptor = zip.find("PK\x07\x08");
	ASSERT_NE(descriptor, std::string::npos);
	TempDir tmp;
	write_file(tmp.path("in.zip"), flipped(zip, descriptor + 4));
	const Outcome r = run_tool(tmp.path("in.zip"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == small_image());
	const Outcome piped =
	    run_tool_from_pipe(tmp.path("in.zip"), tmp.path("piped"));
	EXPECT_EQ(piped.out, "Writing to 3\n");
	EXPECT_EQ(piped.err.substr(0, 40),
	    "imgspill: /dev/stdin: zip: ZIP bad CRC: ");
	EXPECT_EQ(piped.status, 1);
	EXPECT_EQ(read_file(tmp.path("piped")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Archives, Faults, ::testing::ValuesIn(fault_cases), CaseName());

// A zip's end record planted in tiny.img's zip, read from the file and
// from a pipe:
// - a size of its central directory larger than all the bytes before it:
//   the zip is smaller than the bytes kept of its end (256 KiB), so read
//   from a pipe every byte of it is in hand and the directory is plainly
//   not there. A cut, found once the image is on the target; the same
//   from the file;
// - after it, a comment of 22 bytes that would be an end record of no
//   entries but for its signature's last byte (PK 05 07): no end record,
//   and the image is written with status 0.
TEST(ZipEndRecord, IsTakenAsItSays)
{
	SKIP_UNLESS_EMPTY(why_no_archive("zip-tiny"));
	struct Planted {
		const char *name;
		void (*plant)(std::string *zip, size_t at);
		std::string err;
		int status;
	};
	const Planted cases[] = {
	    {"pointing_before_the_zip",
		[](std::string *zip, size_t at) {
			// The size's third byte, at 14: 5 * 64 KiB more, more
			// than is kept.
			(*zip)[at + 14] =
			    static_cast<char>((*zip)[at + 14] + 5);
		},
		cut_text("zip"), 247},
	    {"a_comment_of_another_signature",
		[](std::string *zip, size_t at) {
			(*zip)[at + 20] = 22;
			*zip += std::string("PK\x05\x07", 4) +
			    std::string(18, '\0');
		},
		"", 0},
	};
	for (const Planted &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir tmp;
		std::string zip = read_file(archive_path("zip-tiny"));
		const size_t at = zip.rfind(std::string("PK\x05\x06", 4));
		ASSERT_NE(at, std::string::npos);
		ASSERT_EQ(zip.size(), at + 22) << "zip-tiny has a comment";
		c.plant(&zip, at);
		write_file(tmp.path("in.zip"), zip);
		for (const bool from_pipe : {false, true}) {
			SCOPED_TRACE(from_pipe ? "from a pipe" : "from a file");
			const std::string target =
			    tmp.path(from_pipe ? "piped" : "filed");
			const Outcome r = from_pipe
			    ? run_tool_from_pipe(tmp.path("in.zip"), target)
			    : run_tool(tmp.path("in.zip"), target);
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, c.err);
			EXPECT_EQ(r.status, c.status);
			EXPECT_TRUE(read_file(target) == tiny_image());
		}
	}
}

// A zip's central directory, read front to back, must hold together and
// list the image: each of its records begins with its signature and ends
// before the end record, and a name of the image's length that is not the
// image's does not list it. Planted in the central directory of the
// companions' zip (the image first, then three more): libarchive stops at
// its first record, and the tool reads them all once the image is written.
TEST(ZipCentralDirectory, IsCheckedRecordByRecordFromAPipe)
{
	SKIP_UNLESS_EMPTY(why_no_archive("zip-companions"));
	const std::string zip = read_file(archive_path("zip-companions"));
	const auto le = [&zip](size_t at, size_t bytes) {
		return static_cast<size_t>(le_field(zip, at, bytes));
	};
	const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
	ASSERT_NE(end, std::string::npos);
	std::vector<size_t> records;
	for (size_t at = le(end + 16, 4); zip.compare(at, 4, "PK\x01\x02") == 0;
	     at += 46 + le(at + 28, 2) + le(at + 30, 2) + le(at + 32, 2))
		records.push_back(at);
	ASSERT_EQ(records.size(), 4U);
	struct Planted {
		const char *name;
		size_t at;
		std::string bytes;
		bool cut;  // else the image is not listed
	};
	const Planted cases[] = {
	    // "disk/smalL.img"
	    {"another_name_of_the_image_s_length", records[0] + 46 + 9, "L",
		false},
	    {"a_record_without_its_signature", records[1] + 3, "\x03", true},
	    {"a_record_whose_name_runs_past_the_end_record", records[3] + 28,
		"\xff\xff", true},
	};
	for (const Planted &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir tmp;
		write_file(tmp.path("in.zip"),
		    zip.substr(0, c.at) + c.bytes +
			zip.substr(c.at + c.bytes.size()));
		const Outcome r =
		    run_tool_from_pipe(tmp.path("in.zip"), tmp.path("target"));
		EXPECT_EQ(r.out, progress(1));
		EXPECT_EQ(r.err,
		    c.cut ? cut_text("zip") : unlisted("/dev/stdin", ""));
		EXPECT_EQ(r.status, c.cut ? 247 : 251);
		EXPECT_TRUE(read_file(tmp.path("target")) == small_image());
	}
}

// A read that fails near a zip's end, read front to back: where libarchive
// meets the central directory, and inside the end record, which the tool
// reads itself after libarchive has stopped. The image's first chunk is
// written; the chunk that holds its end is kept back, and the read's
// failure said. The zip: large.img stored, then 2,000 notes of long names,
// whose central directory takes more than a fill of the input (256 KiB).
TEST(ZipEnd, AReadThatFailsNearItIsReportedAfterTheChunksBefore)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its read() fail"));
	SKIP_UNLESS_EMPTY(why_not_installed("python3"));
	TempDir tmp;
	write_file(tmp.path("large.img"), large_image());
	bool ok = false;
	shell("python3 -c 'import sys, zipfile\n"
	      "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
	      "z.write(sys.argv[2], \"large.img\")\n"
	      "for i in range(2000):\n"
	      "    z.writestr(\"notes/\" + \"n\" * 150 + str(i) + \".txt\", "
	      "\"\")\n"
	      "z.close()' '" +
		tmp.path("in.zip") + "' '" + tmp.path("large.img") + "'",
	    &ok);
	ASSERT_TRUE(ok);
	const std::string zip = read_file(tmp.path("in.zip"));
	ASSERT_EQ(zip.compare(zip.size() - 22, 4, "PK\x05\x06"), 0);
	size_t directory = 0;
	for (size_t i = 0; i < 4; i++)
		directory |= size_t{static_cast<unsigned char>(
				 zip[zip.size() - 22 + 16 + i])}
		    << (8 * i);
	ASSERT_GT(zip.size() - directory, size_t{256 * 1024});
	const struct {
		const char *where;
		size_t bad;
	} places[] = {
	    {"where the central directory begins", directory + 100},
	    {"inside the end record", zip.size() - 10},
	};
	for (const auto &place : places) {
		SCOPED_TRACE(place.where);
		remove(tmp.path("target").c_str());
		remove(tmp.path("fifo").c_str());
		ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);
		Launch how;
		how.program = "bash";
		// The preload goes to the tool alone: bash and cat are the
		// machine's, which a cross build's library does not fit.
		how.argv = {"bash", "-c",
		    "cat -- \"$1\" > \"$2\" 2>/dev/null & "
		    "LD_PRELOAD=\"$5\" exec -a imgspill \"$3\" /dev/stdin "
		    "\"$4\" < \"$2\"",
		    "bash", tmp.path("in.zip"), tmp.path("fifo"), tool_path(),
		    tmp.path("target"), fail_close_lib_path()};
		how.env = {
		    "IMGSPILL_TEST_FAIL_READ=4:" + std::to_string(place.bad),
		    "ASAN_OPTIONS=verify_asan_link_order=0"};
		// A run that reads on after the failure is stopped long before
		// the harness would stop it: the tool is bash's process, its
		// input a FIFO that cat writes.
		const uint64_t deadline = monotonic_ns() + 60ULL * 1000000000;
		how.kill_if = [deadline] { return monotonic_ns() > deadline; };
		const Outcome r = launch(how);
		EXPECT_FALSE(r.killed) << "still running after 60 s";
		EXPECT_EQ(r.out, progress(1));
		EXPECT_EQ(r.err, "imgspill: /dev/stdin: Input/output error\n");
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(read_file(tmp.path("target")) == chunk_image());
	}
}

// A FIFO written by another process, and /dev/stdin on a file (which can be
// listed as the file): a zip, a tar inside gzip, and a 7z, which a FIFO
// cannot serve.
TEST(ArchivesReadAsStreams, FromAFifoAndFromDevStdinOnAFile)
{
	const char *const names[] = {
	    "zip_pipe-companions", "tar_gnu_gz-companions", "7z5-companions"};
	for (const char *name : names)
		SKIP_UNLESS_EMPTY(why_no_archive(name));
	TempDir tmp;
	ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);
	for (const char *name : names) {
		SCOPED_TRACE(name);
		const std::vector<Launch> ways = fifo_and_dev_stdin(
		    archive_path(name), tmp.path("fifo"), tmp.path("target"));
		for (const Launch &how : ways) {
			remove(tmp.path("target").c_str());
			const Outcome r = launch(how);
			if (&how == &ways.front() && form_of(name) == "7z") {
				EXPECT_EQ(r.status, 251);
				EXPECT_EQ(r.out, "");
				EXPECT_EQ(read_file(tmp.path("target")), "");
				continue;
			}
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(
			    read_file(tmp.path("target")) == small_image());
		}
	}
}

// On a real block device: a zip's image written in place, the device's
// bytes beyond it kept; a zip of two images refused with the device
// untouched.
TEST(ArchivesOnALoopDevice, AreWrittenInPlaceOrRefusedUntouched)
{
	SKIP_UNLESS_EMPTY(why_no_loop_devices());
	for (const char *name : {"zip-companions", "zip-two"})
		SKIP_UNLESS_EMPTY(why_no_archive(name));
	TempDir tmp;
	const std::string old = random_bytes(4 * mib, 12);
	for (const char *name : {"zip-companions", "zip-two"}) {
		SCOPED_TRACE(name);
		write_file(tmp.path("backing"), old);
		Outcome r;
		std::string device;
		{
			LoopDevice loop(tmp.path("backing"));
			ASSERT_FALSE(loop.node().empty()) << "losetup failed";
			r = run_tool(archive_path(name), loop.node());
			device = read_file(loop.node());
		}
		ASSERT_EQ(device.size(), old.size());
		if (std::string(name) == "zip-two") {
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.status, 251);
			EXPECT_TRUE(device == old);
		} else {
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, "");
			EXPECT_EQ(r.status, 0);
			EXPECT_TRUE(device ==
			    small_image() + old.substr(small_image().size()));
		}
	}
}

// Swapped operands: a regular file that begins as an archive, or as a form
// the tool refuses, named as the target, is refused with 252 and left as it
// was (the decoded forms: claim_test.cpp).
TEST(SwappedOperands, AnArchiveOrARefusedFormAsTheTargetIsRefused)
{
	struct Target {
		const char *name;
		std::string bytes;
	};
	std::vector<Target> targets;
	for (const char *name :
	    {"zip-companions", "zip-empty", "zip_pipe-companions",
		"7z5-companions", "tar_ustar-companions", "tar_gnu-companions",
		"tar_v7-companions"})
		if (exists(archive_path(name)))
			targets.push_back(
			    {name, read_file(archive_path(name))});
	targets.push_back({"empty_zip", "PK\x05\x06" + std::string(18, '\0')});
	targets.push_back({"empty_7z", empty_7z_archive()});
	for (const char *name :
	    {"lz4", "lz4_legacy", "lzip", "lzop", "legacy_lzma", "compress"}) {
		const std::string path = std::string(FORMS_DIR) + "/" + name;
		if (exists(path))
			targets.push_back({name, read_file(path)});
	}
	TempDir tmp;
	write_file(tmp.path("in.gz"), gzip(pattern(mib, 13)));
	for (const Target &t : targets) {
		SCOPED_TRACE(t.name);
		write_file(tmp.path("target"), t.bytes);
		const Outcome r =
		    run_tool(tmp.path("in.gz"), tmp.path("target"));
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err,
		    "Error: can't open \"" + tmp.path("target") +
			"\" for writing.\n");
		EXPECT_EQ(r.status, 252);
		EXPECT_TRUE(read_file(tmp.path("target")) == t.bytes);
	}
}

}  // namespace
