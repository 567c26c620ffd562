// What a failed or odd download makes the tool do: a web page or bytes that
// begin no form under a name that promises one, refused before anything is
// written; xz checks that liblzma cannot make; zstd's long windows; a
// refused form behind zstd's skippable frames; and the xz threads that the
// CPUs allowed to the process set.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "form_fixtures.h"
#include "forms.h"
#include "gz.h"
#include "harness.h"
#include "zstd_windows.h"

namespace {

using named_case::operator<<;

// One run of the tool on an input and what it left on the target.
struct NamedRun {
	std::string way;
	std::string path;  // the input's path as the tool was given it
	Outcome outcome;
	std::string target;
};

// Runs the tool on bytes under the file name name three ways: from the
// file, from a FIFO of that name that another process writes, and from a
// pipe as /dev/stdin, which has no name of its own. Before each run the
// target holds old.
std::vector<NamedRun> runs_on(const TempDir &tmp, const std::string &name,
    const std::string &bytes, const std::string &old)
{
	mkdir(tmp.path("file").c_str(), 0700);
	mkdir(tmp.path("fifo").c_str(), 0700);
	const std::string file = tmp.path("file/" + name);
	const std::string fifo = tmp.path("fifo/" + name);
	const std::string target = tmp.path("target");
	write_file(file, bytes);
	remove(fifo.c_str());
	if (mkfifo(fifo.c_str(), 0600) != 0)
		throw std::runtime_error("mkfifo " + fifo);
	std::vector<NamedRun> runs;
	for (const char *way : {"from a file", "from a FIFO", "from a pipe"}) {
		write_file(target, old);
		const std::string how = way;
		Outcome r;
		std::string path = file;
		if (how == "from a file") {
			r = run_tool(file, target);
		} else if (how == "from a FIFO") {
			// The writer's complaint at a reader that stopped early
			// is not the tool's.
			Launch l;
			l.program = "bash";
			l.argv = {"bash", "-c",
			    "cat -- \"$1\" > \"$2\" 2>/dev/null & exec -a "
			    "imgspill \"$3\" \"$2\" \"$4\"",
			    "bash", file, fifo, tool_path(), target};
			r = launch(l);
			path = fifo;
		} else {
			r = run_tool_from_pipe(file, target);
			path = "/dev/stdin";
		}
		runs.push_back({how, path, r, read_file(target)});
	}
	return runs;
}

// old with its first bytes replaced by written, as a target that was
// written onto in place.
std::string written_onto(const std::string &old, const std::string &written)
{
	return written.size() >= old.size()
	    ? written
	    : written + old.substr(written.size());
}

std::string hex(const std::string &bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (size_t i = 0; i < bytes.size() && i < 16; i++) {
		const auto c = static_cast<unsigned char>(bytes[i]);
		text += digits[c >> 4];
		text += digits[c & 0xf];
		text += ' ';
	}
	return text + "(" + std::to_string(bytes.size()) + " bytes)";
}

// The first bytes of every form that the tool knows, and which names
// promise it.
struct Magics {
	const char *what;  // as messages name the form
	std::vector<std::string> magics;
	// Bytes that begin no form and no magic, but come close to one (a
	// test of a cut that looks a byte too far would take them for a cut):
	// under the form's names they hold none of it, under others they are
	// written as they are.
	std::vector<std::string> near_misses = {};
	// A form without a magic (tar): its cuts and near misses, made from an
	// archiver's output when a case runs.
	std::vector<std::string> (*made_cuts)() = nullptr;
	std::vector<std::string> (*made_near_misses)() = nullptr;
};

// A tar of one file, disk.img, that holds image, as GNU tar writes it in
// the format named (tar is essential to Debian).
std::string tar_of(const std::string &format, const std::string &image)
{
	TempDir tmp;
	write_file(tmp.path("disk.img"), image);
	bool ok = false;
	shell("cd '" + tmp.dir() + "' && tar --format=" + format +
		" --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "
		"disk.tar disk.img",
	    &ok);
	if (!ok)
		throw std::runtime_error("tar --format=" + format + " failed");
	return read_file(tmp.path("disk.tar"));
}

const std::string &gnu_header()
{
	static const std::string header =
	    tar_of("gnu", pattern(1000)).substr(0, 512);
	return header;
}

const std::string &v7_header()
{
	static const std::string header =
	    tar_of("v7", pattern(1000)).substr(0, 512);
	return header;
}

// bytes with the one at offset at replaced.
std::string with(std::string bytes, size_t at, char c)
{
	bytes[at] = c;
	return bytes;
}

// bytes with the field at offset at replaced by value in base-256, as GNU
// tar writes what octal cannot hold: a first byte 0x80, then the value
// big-endian (0xff bytes for a negative one).
std::string base_256(std::string bytes, size_t at, size_t length, int64_t value)
{
	for (size_t i = length; i-- > 1; value >>= 8)
		bytes[at + i] = static_cast<char>(value & 0xff);
	bytes[at] = static_cast<char>(value < 0 ? 0xff : 0x80);
	return bytes;
}

// A tar header cut inside each of its fields (offsets: the name 0, mode
// 100, uid 108, gid 116, size 124, time 136, checksum 148, type 156, the
// link's name 157, the magic 257, and in a v7 header, which has none, the
// owner 265, the group 297, the device numbers 329 and 337, and the NULs
// after them).
std::vector<std::string> tar_cuts()
{
	const std::string &gnu = gnu_header();
	const std::string &v7 = v7_header();
	std::vector<std::string> cuts;
	for (const size_t n : std::initializer_list<size_t>{9, 50, 100, 104,
		 112, 120, 130, 140, 150, 156, 157, 200, 257, 258, 261})
		cuts.push_back(gnu.substr(0, n));
	for (const size_t n : std::initializer_list<size_t>{
		 262, 270, 300, 333, 341, 345, 400, 511})
		cuts.push_back(v7.substr(0, n));
	const std::string head = gnu.substr(0, 200);
	// The size of an image of 9 GiB, a time before 1970.
	cuts.push_back(base_256(head, 124, 12, int64_t{9} << 30));
	cuts.push_back(base_256(head, 136, 12, -1));
	// Owners past octal's 8 digits.
	cuts.push_back(base_256(head, 108, 8, 3000000));
	cuts.push_back(base_256(head, 116, 8, 3000000));
	// A v7 header with an owner's name, and with a device number of 8
	// digits, which end the field without a NUL.
	cuts.push_back(v7.substr(0, 265) + "root" + v7.substr(269, 31));
	cuts.push_back(with(v7.substr(0, 400), 344, '0'));
	// A name with a space and one in UTF-8; the types of GNU's long names
	// and of pax's extended headers.
	cuts.push_back(with(head, 4, ' '));
	cuts.push_back(with(head, 4, '\xc3'));
	// The first and last digit and letters, as types.
	for (char type : {'L', 'x', '5', '9', 'A', 'Z', 'a', 'z'})
		cuts.push_back(with(head, 156, type));
	// A name that fills its field, ended by the field's end.
	cuts.push_back(std::string(100, 'n') + gnu.substr(100, 1));
	return cuts;
}

std::vector<std::string> tar_near_misses()
{
	const std::string &gnu = gnu_header();
	const std::string &v7 = v7_header();
	const std::string head = gnu.substr(0, 200);
	std::vector<std::string> misses = {
	    gnu.substr(0, 8),  // the name's text, not yet ended
	    std::string(300, '\0'),  // no name
	    with(head, 4, '\x01'),  // a control character in the name
	    with(head, 4, '\x7f'),
	    with(gnu.substr(0, 20), 12, 'x'),  // a byte after its NULs
	    with(head, 103, '8'),  // a mode that is not octal
	    base_256(head, 100, 8, 420),  // nor base-256
	    with(head, 150, '9'),  // nor a checksum
	    with(head, 104, '\n'),  // a control character in a number
	    with(head, 124, '\x81'),  // no base-256 either
	    with(head, 125, '\xff'),
	    std::string(100, 'n'),  // a name's text that fills the field
	    with(v7, 1, 'X'),  // a whole v7 header whose checksum is wrong
	};
	// A byte that the field cannot hold, at its first and at its last
	// byte, in every field: offset, length and the byte. The NULs after
	// the device numbers are tried up to the 511th byte.
	struct Field {
		size_t offset;
		size_t length;
		char bad;
	};
	const Field fields[] = {{0, 100, '\x01'}, {100, 8, 'x'}, {108, 8, 'x'},
	    {116, 8, 'x'}, {124, 12, 'x'}, {136, 12, 'x'}, {148, 8, 'x'},
	    {156, 1, '!'}, {157, 100, '\x01'}, {257, 8, 'x'}, {265, 32, '\x01'},
	    {297, 32, '\x01'}, {329, 8, 'x'}, {337, 8, 'x'}, {345, 166, 'x'}};
	// The bytes next to the digits and letters, as types.
	for (char type : {'/', ':', '@', '[', '`', '{'})
		misses.push_back(with(head, 156, type));
	for (const Field &field : fields) {
		// GNU's header up to its magic, a v7 header after it.
		const std::string &header = field.offset < 257 ? gnu : v7;
		const std::string bytes = header.substr(
		    0, std::min<size_t>(field.offset + field.length + 1, 511));
		for (size_t at :
		    {field.offset, field.offset + field.length - 1})
			misses.push_back(with(bytes, at, field.bad));
	}
	return misses;
}

const Magics gzip_form{"a gzip image", {"\x1f\x8b"}, {std::string(1, '\0')}};
const Magics xz_form{"an xz image",
    {std::string("\xfd"
		 "7zXZ\0",
	6)}};
// A frame, or a skippable frame.
const Magics zstd_form{
    "a zstd image", {"\x28\xb5\x2f\xfd", "\x5e\x2a\x4d\x18"}};
// A stream's first block, or an empty stream's end.
const Magics bzip2_form{"a bzip2 image",
    {"BZh9\x31\x41\x59\x26\x53\x59", "BZh1\x17\x72\x45\x38\x50\x90"},
    {"BZx", "BZh0"}};
const Magics zip_form{
    "a zip archive", {"PK\x03\x04", "PK\x05\x06", "PK\x07\x08"}};
const Magics sevenz_form{"a 7z archive", {"7z\xbc\xaf\x27\x1c"}};
const Magics lz4_form{"lz4 data", {"\x04\x22\x4d\x18", "\x02\x21\x4c\x18"}};
const Magics lzip_form{"lzip data", {"LZIP"}};
const Magics lzop_form{"lzop data", {std::string("\x89LZO\0\r\n\x1a\n", 9)}};
// The legacy format's default header: properties, an 8 MiB dictionary and
// an unknown size, or a size that it records (0). A size of 2^56 or more
// is none.
const Magics legacy_lzma_form{"legacy lzma data",
    {std::string("\x5d\0\0\x80\0", 5) + std::string(8, '\xff'),
	std::string("\x5d\0\0\x80\0", 5) + std::string(8, '\0')},
    {std::string("\x5d\0\0\x80\0", 5) + std::string(7, '\0') + "\x01",
	"\x5d\x01"}};
const Magics compress_form{"compress (.Z) data", {"\x1f\x9d"}};
const Magics tar_form{"a tar archive", {}, {}, tar_cuts, tar_near_misses};

const Magics *const every_form[] = {&gzip_form, &xz_form, &zstd_form,
    &bzip2_form, &zip_form, &sevenz_form, &lz4_form, &lzip_form, &lzop_form,
    &legacy_lzma_form, &compress_form, &tar_form};

// Every strict beginning of the magics: a download cut inside them.
std::set<std::string> cuts_of(const Magics &form)
{
	std::set<std::string> cuts;
	for (const std::string &magic : form.magics)
		for (size_t n = 1; n < magic.size(); n++)
			cuts.insert(magic.substr(0, n));
	if (form.made_cuts != nullptr)
		for (const std::string &cut : form.made_cuts())
			cuts.insert(cut);
	return cuts;
}

std::vector<std::string> near_misses_of(const Magics &form)
{
	std::vector<std::string> misses = form.near_misses;
	if (form.made_near_misses != nullptr)
		for (const std::string &miss : form.made_near_misses())
			misses.push_back(miss);
	return misses;
}

// Error pages as servers send them, and as they are saved.
const std::string web_pages[] = {
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n",
    "<html>\r\n<body>Forbidden</body></html>\r\n",
    "\xef\xbb\xbf<!DOCTYPE html><html lang=\"en\"></html>\n",
    " \t\r\n\f\v\n<!doctype HTML>\n<title>Sign in</title>\n",
    "\xef\xbb\xbf\n\n  <HtMl>\n<p>Service unavailable</p>\n",
    // More white space than the first 512 bytes hold, up to the 64 KiB
    // that are read to tell a page.
    std::string(600, ' ') + "<html><body>Not Found</body></html>\n",
    std::string(5000, '\n') + "<!DOCTYPE html>\n<title>Error</title>\n",
    "\xef\xbb\xbf" + std::string(65000, ' ') + "<html>\n",
    std::string(65536 - 6, '\t') + "<html>",
};

const std::string junk = "not a disk image, nor any form\n";

// Bytes that begin no form and no web page: under a name that promises a
// form they hold none of it, under any other they are written as they are.
// A tag after 64 KiB of white space is not looked for.
const std::string junks[] = {
    junk,
    "\x08<html>\n",  // after a control character that is no white space
    std::string(512, ' ') + "x",  // a byte after the first 512
    std::string(70000, ' ') + "<html><body>Not Found</body></html>\n",
    std::string(65536 - 4, ' ') + "<html>",
    std::string(65536, ' ') + "<html>",
};

// A name, and the form that it promises (nullptr: none, a raw image).
struct NameCase {
	const char *name;
	const char *file_name;
	const Magics *promised;
	// For a raw image's name: whether every cut of every form's magic is
	// tried under it, not only a web page, junk and a byte.
	bool every_cut = false;
};

const NameCase name_cases[] = {
    {"gz", "disk.img.gz", &gzip_form},
    {"tgz", "disk.tgz", &gzip_form},
    {"xz", "disk.img.xz", &xz_form},
    {"txz", "disk.txz", &xz_form},
    {"zst", "disk.img.zst", &zstd_form},
    {"tzst", "disk.tzst", &zstd_form},
    {"bz2", "disk.img.bz2", &bzip2_form},
    {"tbz2", "disk.tbz2", &bzip2_form},
    {"zip", "disk.zip", &zip_form},
    {"7z", "disk.7z", &sevenz_form},
    {"lz4", "disk.img.lz4", &lz4_form},
    {"lz", "disk.img.lz", &lzip_form},
    {"lzo", "disk.img.lzo", &lzop_form},
    {"lzma", "disk.img.lzma", &legacy_lzma_form},
    {"Z", "disk.img.Z", &compress_form},
    {"z", "disk.img.z", &compress_form},
    {"tar", "disk.tar", &tar_form},
    {"upper_case_TAR", "DISK.TAR", &tar_form},
    {"tar_gz", "disk.img.tar.gz", &gzip_form},
    {"taz", "disk.taz", &gzip_form},
    {"tar_xz", "disk.img.tar.xz", &xz_form},
    {"tar_zst", "disk.tar.zst", &zstd_form},
    {"tar_bz2", "disk.tar.bz2", &bzip2_form},
    {"tbz", "disk.tbz", &bzip2_form},
    {"tb2", "disk.tb2", &bzip2_form},
    {"tz2", "disk.tz2", &bzip2_form},
    {"tar_lz4", "disk.tar.lz4", &lz4_form},
    {"tlz", "disk.tlz", &legacy_lzma_form},
    {"tar_Z", "disk.tar.Z", &compress_form},
    {"upper_case_XZ", "DISK.IMG.XZ", &xz_form},
    {"mixed_case_Zst", "Disk.Img.Zst", &zstd_form},
    {"img", "disk.img", nullptr, true},
    {"no_suffix", "disk", nullptr},
    {"a_form_inside_the_name", "disk.gz.img", nullptr},
};

// What one run must end with.
struct Expected {
	std::string out;
	std::string err;
	int status;
	std::string target;
};

// The bytes written as they are, or decoded to image.
Expected written(const std::string &old, const std::string &image)
{
	return {progress(chunks_for(image.size())), "", 0,
	    written_onto(old, image)};
}

Expected web_page(const std::string &path, const std::string &old)
{
	return {"",
	    "Error: \"" + path +
		"\" is a web page, not a disk image: the download failed.\n",
	    251, old};
}

// A pipe or a FIFO that ended before its first byte, after the descriptor
// line.
std::string nothing_through(const std::string &path)
{
	return "Error: no byte arrived through \"" + path +
	    "\": the program that feeds it failed, or the download stopped "
	    "before its first byte.\n";
}

Expected nothing_arrived(const std::string &path, const std::string &old)
{
	return {progress(0), nothing_through(path), 247, old};
}

void expect_run(const NamedRun &run, const Expected &e)
{
	SCOPED_TRACE(run.way);
	EXPECT_EQ(run.outcome.out, e.out);
	EXPECT_EQ(run.outcome.err, e.err);
	EXPECT_EQ(run.outcome.status, e.status);
	EXPECT_EQ(run.target.size(), e.target.size());
	EXPECT_TRUE(run.target == e.target);
}

class Download : public ::testing::TestWithParam<NameCase> {};

// Under each name: a web page is refused whatever the name; bytes that begin
// no form are refused under a name that promises one (247 where they are a
// strict beginning of its magic, 251 otherwise), and written as they are
// under any other name and from /dev/stdin; an empty file is an empty image,
// and an empty FIFO or pipe a producer that failed; the bytes, not the name,
// tell a form.
TEST_P(Download, NameAndBytesGetTheirVerdict)
{
	const NameCase &c = GetParam();
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 32);
	// Each input, with what a run under the name must end with, given the
	// input's path.
	struct Input {
		std::string bytes;
		std::function<Expected(const std::string &path)> named;
	};
	std::vector<Input> inputs;
	for (const std::string &page : web_pages)
		inputs.push_back({page, [&](const std::string &path) {
					  return web_page(path, old);
				  }});
	const auto raw = [&](const std::string &bytes) {
		inputs.push_back({bytes, [&, bytes](const std::string &) {
					  return written(old, bytes);
				  }});
	};
	if (c.promised != nullptr) {
		for (const std::string &cut : cuts_of(*c.promised))
			inputs.push_back(
			    {cut, [&](const std::string &path) {
				     return Expected{"",
					 "Error: \"" + path +
					     "\" ends inside the first bytes "
					     "of " +
					     c.promised->what +
					     ": the download was cut.\n",
					 247, old};
			     }});
		std::vector<std::string> none(
		    std::begin(junks), std::end(junks));
		for (const std::string &miss : near_misses_of(*c.promised))
			none.push_back(miss);
		for (const std::string &bytes : none)
			inputs.push_back({bytes,
			    [&](const std::string &path) {
				    return Expected{"",
					"Error: \"" + path + "\" is named as " +
					    c.promised->what +
					    " but holds none: it is not "
					    "a disk image.\n",
					251, old};
			    }});
	} else {
		for (const Magics *form : every_form)
			if (c.every_cut) {
				for (const std::string &cut : cuts_of(*form))
					raw(cut);
				for (const std::string &miss :
				    near_misses_of(*form))
					raw(miss);
			}
		for (const std::string &bytes : junks)
			raw(bytes);
		raw("x");
	}
	for (const Input &input : inputs) {
		SCOPED_TRACE(hex(input.bytes));
		for (const NamedRun &run :
		    runs_on(tmp, c.file_name, input.bytes, old)) {
			// /dev/stdin promises no form: only a web page is
			// refused there.
			const bool page = input.named("").err.find(
					      "web page") != std::string::npos;
			expect_run(run,
			    run.path == "/dev/stdin" && !page
				? written(old, input.bytes)
				: input.named(run.path));
		}
	}
	SCOPED_TRACE("empty");
	for (const NamedRun &run : runs_on(tmp, c.file_name, "", old))
		expect_run(run,
		    run.way == "from a file" ? written(old, "")
					     : nothing_arrived(run.path, old));
}

// Under a name of another form, the bytes tell it: an xz image named .gz is
// decoded as xz.
TEST_P(Download, AFormsOwnBytesAreDecodedWhateverTheName)
{
	SKIP_UNLESS_EMPTY(why_no_fixture("xz_6"));
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 33);
	for (const NamedRun &run : runs_on(tmp, GetParam().file_name,
		 read_file(fixture_path("xz_6")), old))
		expect_run(run, written(old, small_image()));
}

// A bare tar is read whatever the name: its image is written.
TEST_P(Download, ABareTarIsReadWhateverTheName)
{
	TempDir tmp;
	const std::string image = random_bytes(100 * 1024, 40);
	const std::string old = random_bytes(200 * 1024, 41);
	for (const char *format : {"gnu", "v7"}) {
		SCOPED_TRACE(format);
		for (const NamedRun &run : runs_on(
			 tmp, GetParam().file_name, tar_of(format, image), old))
			expect_run(run, written(old, image));
	}
}

INSTANTIATE_TEST_SUITE_P(
    Names, Download, ::testing::ValuesIn(name_cases), CaseName());

// A zip's local header magic and nothing after it, under a zip's name: the
// whole magic is no failed download but a zip cut there, by every way in.
TEST(Download, AZipsMagicAloneIsAZipCutShort)
{
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 48);
	for (const NamedRun &run : runs_on(tmp, "disk.zip", "PK\x03\x04", old))
		expect_run(run,
		    {progress(0),
			"Error: the image is cut short inside its zip data.\n",
			247, old});
}

// A decoded form whose bytes end inside the first bytes of a tar header is
// a cut download under a name that promises a tar (found at the first read,
// after "Writing to 3"), and an image under any other name and from
// /dev/stdin. 512 decoded bytes, the most that are read to tell a tar, are
// an image whatever the name.
struct DecodedCase {
	const char *name;
	const char *encoder;  // a command from standard input to output
	const char *file_name;
	// The decoded bytes: the first of a tar header, or 512 that are none.
	std::string (*decoded)();
	bool cut;  // under file_name
};

std::string gnu_200()
{
	return gnu_header().substr(0, 200);
}
std::string v7_511()
{
	return v7_header().substr(0, 511);
}
std::string random_512()
{
	return random_bytes(512, 42);
}

const DecodedCase decoded_cases[] = {
    {"gzip_named_tgz", "gzip -c", "disk.tgz", gnu_200, true},
    {"gzip_named_tar_gz", "gzip -c", "disk.tar.gz", gnu_200, true},
    {"gzip_named_taz", "gzip -c", "disk.taz", v7_511, true},
    {"gzip_named_tar", "gzip -c", "disk.tar", gnu_200, true},
    {"xz_named_txz", "xz -c", "disk.txz", gnu_200, true},
    {"xz_named_tar_xz", "xz -c", "disk.tar.xz", v7_511, true},
    {"zstd_named_tar_zst", "zstd -q -c", "disk.tar.zst", gnu_200, true},
    {"bzip2_named_tbz", "bzip2 -c", "disk.tbz", gnu_200, true},
    {"bzip2_named_tb2", "bzip2 -c", "disk.tb2", v7_511, true},
    {"gzip_named_gz", "gzip -c", "disk.img.gz", gnu_200, false},
    {"gzip_named_img", "gzip -c", "disk.img", v7_511, false},
    {"xz_named_xz", "xz -c", "disk.img.xz", gnu_200, false},
    {"gzip_of_512_bytes", "gzip -c", "r512.gz", random_512, false},
    {"xz_of_512_bytes", "xz -c", "r512.xz", random_512, false},
    {"gzip_of_512_bytes_named_tgz", "gzip -c", "r512.tgz", random_512, false},
};

class DecodedTarHeader : public ::testing::TestWithParam<DecodedCase> {};

TEST_P(DecodedTarHeader, CutShortIsACutUnderATarsName)
{
	const DecodedCase &c = GetParam();
	const std::string encoder = c.encoder;
	bool have = false;
	shell("command -v " + encoder.substr(0, encoder.find(' ')), &have);
	if (!have)
		GTEST_SKIP() << encoder << " is not installed; skipped";
	TempDir tmp;
	const std::string decoded = c.decoded();
	write_file(tmp.path("decoded"), decoded);
	bool ok = false;
	shell(encoder + " < '" + tmp.path("decoded") + "' > '" +
		tmp.path("encoded") + "'",
	    &ok);
	ASSERT_TRUE(ok) << encoder;
	const std::string old = random_bytes(64 * 1024, 43);
	for (const NamedRun &run :
	    runs_on(tmp, c.file_name, read_file(tmp.path("encoded")), old))
		expect_run(run,
		    c.cut && run.path != "/dev/stdin"
			? Expected{progress(0),
			      "Error: \"" + run.path +
				  "\" ends inside the first bytes of a tar "
				  "archive: the download was cut.\n",
			      247, old}
			: written(old, decoded));
}

INSTANTIATE_TEST_SUITE_P(
    Names, DecodedTarHeader, ::testing::ValuesIn(decoded_cases), CaseName());

// An empty input: a file, or a character device, is an empty image (status
// 0, nothing written); a pipe or a FIFO that ends before its first byte, by
// any name that leads to it, is a producer that failed (247, after
// "Writing to 3"). One byte through a pipe is an image. A socket cannot be
// opened by a name, and so not read. A file of /proc whose size reads 0
// holds bytes all the same.
struct EmptyCase {
	const char *name;
	// bash, with $1 the tool, $2 the target and $3 a directory of its own
	// that holds an empty file "empty".
	const char *script;
	// What the run must end with, @ standing for that directory.
	const char *input;  // the input's path as the tool is given it
	int status;  // 0, or 247: nothing arrived, or 253: no open
	std::string image;  // written, where the status is 0
};

const EmptyCase empty_cases[] = {
    {"empty_file", "exec -a imgspill \"$1\" \"$3/empty\" \"$2\"", "@/empty", 0,
	""},
    {"empty_file_as_dev_stdin",
	"exec -a imgspill \"$1\" /dev/stdin \"$2\" < \"$3/empty\"",
	"/dev/stdin", 0, ""},
    {"dev_null", "exec -a imgspill \"$1\" /dev/null \"$2\"", "/dev/null", 0,
	""},
    {"dev_null_as_dev_stdin",
	"exec -a imgspill \"$1\" /dev/stdin \"$2\" < /dev/null", "/dev/stdin",
	0, ""},
    {"empty_pipe", ": | exec -a imgspill \"$1\" /dev/stdin \"$2\"",
	"/dev/stdin", 247, ""},
    {"pipe_of_a_producer_that_failed",
	"(exit 9) | exec -a imgspill \"$1\" /dev/stdin \"$2\"", "/dev/stdin",
	247, ""},
    {"empty_pipe_as_dev_fd_0", ": | exec -a imgspill \"$1\" /dev/fd/0 \"$2\"",
	"/dev/fd/0", 247, ""},
    {"empty_pipe_as_proc_self_fd_0",
	": | exec -a imgspill \"$1\" /proc/self/fd/0 \"$2\"", "/proc/self/fd/0",
	247, ""},
    {"fifo_whose_writer_closes_at_once",
	"mkfifo \"$3/fifo\" && { : > \"$3/fifo\" & } && "
	"exec -a imgspill \"$1\" \"$3/fifo\" \"$2\"",
	"@/fifo", 247, ""},
    {"pipe_of_one_byte", "printf x | exec -a imgspill \"$1\" /dev/stdin \"$2\"",
	"/dev/stdin", 0, "x"},
    {"socket_as_dev_stdin",
	"exec python3 -c 'import os, socket, sys\n"
	"ours, theirs = socket.socketpair()\n"
	"theirs.close()\n"
	"os.dup2(ours.fileno(), 0)\n"
	"os.execv(sys.argv[1], [\"imgspill\", \"/dev/stdin\", sys.argv[2]])' "
	"\"$1\" \"$2\"",
	"/dev/stdin", 253, ""},
    {"proc_file_that_reads_as_size_0",
	"exec -a imgspill \"$1\" /proc/self/cmdline \"$2\"",
	"/proc/self/cmdline", 0,
	std::string("imgspill\0/proc/self/cmdline\0@/target\0", 37)},
};

std::string with_dir(std::string text, const std::string &dir)
{
	for (size_t at = text.find('@'); at != std::string::npos;
	     at = text.find('@', at + dir.size()))
		text.replace(at, 1, dir);
	return text;
}

class EmptyInput : public ::testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyInput, IsAnEmptyImageUnlessAPipeDeliveredNothing)
{
	const EmptyCase &c = GetParam();
	if (std::string(c.name) == "proc_file_that_reads_as_size_0" &&
	    *emulator != '\0')
		GTEST_SKIP() << "the tool runs under " << emulator
			     << ", which makes up /proc/self/cmdline itself; "
				"skipped";
	if (c.status == 253) {
		bool have = false;
		shell("command -v python3", &have);
		if (!have)
			GTEST_SKIP() << "python3 is not installed; skipped";
	}
	TempDir tmp;
	write_file(tmp.path("empty"), "");
	const std::string old = random_bytes(64 * 1024, 44);
	write_file(tmp.path("target"), old);
	Launch how;
	how.program = "bash";
	how.argv = {"bash", "-c", c.script, "bash", tool_path(),
	    tmp.path("target"), tmp.dir()};
	const Outcome r = launch(how);
	const std::string input = with_dir(c.input, tmp.dir());
	const std::string image = with_dir(c.image, tmp.dir());
	const Expected e = c.status == 247 ? nothing_arrived(input, old)
	    : c.status == 253
	    ? Expected{"", "imgspill: can't gzopen " + input + "\n", 253, old}
	    : written(old, image);
	EXPECT_EQ(r.out, e.out);
	EXPECT_EQ(r.err, e.err);
	EXPECT_EQ(r.status, e.status);
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), e.target.size());
	EXPECT_TRUE(target == e.target);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, EmptyInput, ::testing::ValuesIn(empty_cases), CaseName());

// A regular file whose size reads 0 but that holds a 7z's first bytes (the
// tool's own /proc/self/cmdline, its argument 0 the signature): a 7z whose
// index lies beyond the file's end, by its size, and so a cut; not a pipe,
// which a 7z cannot be read from.
TEST(ProcFile, ThatReadsAsSize0AndHoldsA7zIsACut)
{
	if (*emulator != '\0')
		GTEST_SKIP() << "the tool runs under " << emulator
			     << ", which makes up /proc/self/cmdline itself; "
				"skipped";
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 47);
	write_file(tmp.path("target"), old);
	Launch how;
	how.program = "bash";
	how.argv = {"bash", "-c",
	    "exec -a $'7z\\xbc\\xaf\\x27\\x1c' \"$1\" /proc/self/cmdline "
	    "\"$2\"",
	    "bash", tool_path(), tmp.path("target")};
	const Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(0));
	EXPECT_EQ(r.err, "Error: the image is cut short inside its 7z data.\n");
	EXPECT_EQ(r.status, 247);
	EXPECT_TRUE(read_file(tmp.path("target")) == old);
}

// xz streams whose check is valid by the format but one that liblzma cannot
// make, of each check size, in one block and in many (which the threaded
// decoder takes), whole and damaged: status 1, nothing written.
struct CheckCase {
	const char *name;
	const char *fixture;  // made with a check of the same size
	unsigned id;
	const std::string *image;  // what the fixture decodes to
};

const CheckCase check_cases[] = {
    {"id_2_one_block", "xz_check_crc32", 2, &small_image()},
    {"id_2_many_blocks", "xz_crc32_blocks", 2, &small_image()},
    {"id_3_one_block", "xz_check_crc32", 3, &small_image()},
    {"id_3_many_blocks", "xz_crc32_blocks", 3, &small_image()},
    {"id_5_one_block", "xz_6", 5, &small_image()},
    {"id_5_many_blocks", "xz_threads_small_blocks", 5, &large_image()},
    {"id_6_one_block", "xz_6", 6, &small_image()},
    {"id_6_many_blocks", "xz_threads_small_blocks", 6, &large_image()},
    {"id_11_one_block", "xz_check_sha256", 11, &small_image()},
    {"id_11_many_blocks", "xz_sha256_blocks", 11, &small_image()},
    {"id_12_one_block", "xz_check_sha256", 12, &small_image()},
    {"id_12_many_blocks", "xz_sha256_blocks", 12, &small_image()},
};

std::string unverifiable(const std::string &path, unsigned id)
{
	return "imgspill: " + path + ": xz: integrity check type " +
	    std::to_string(id) +
	    " is not supported, so the image cannot be verified\n";
}

// xz's own verdict on bytes: "xz -t"'s standard error, then its status on
// a line of its own.
std::string xz_test_verdict(const TempDir &tmp, const std::string &bytes)
{
	write_file(tmp.path("xz-t"), bytes);
	bool ok = false;
	return shell(
	    "xz -t < '" + tmp.path("xz-t") + "' 2>&1 >/dev/null; echo $?", &ok);
}

// The stream with a bit of its middle byte changed: in the blocks' data.
std::string flipped(std::string s)
{
	s[s.size() / 2] = static_cast<char>(
	    static_cast<unsigned char>(s[s.size() / 2]) ^ 0x10);
	return s;
}

class UnverifiableCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UnverifiableCheck, FailsBeforeAnythingIsWritten)
{
	const CheckCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	TempDir tmp;
	const std::string stream =
	    xz_with_check(read_file(fixture_path(c.fixture)), c.id);
	// xz warns that it cannot verify the stream, and says nothing else:
	// xz 5.4 and later then decode it unverified and exit 2 (a warning),
	// xz 5.2 decodes nothing of it and exits 1.
	const std::string warning = "xz: (stdin): Unsupported type of "
				    "integrity check; not verifying file "
				    "integrity\n";
	const std::string verdict = xz_test_verdict(tmp, stream);
	EXPECT_TRUE(verdict == warning + "2" || verdict == warning + "1")
	    << verdict;
	printf("xz -t: status %s\n",
	    verdict.substr(verdict.rfind('\n') + 1).c_str());
	const std::string damaged = flipped(stream);
	const std::string old = random_bytes(64 * 1024, 34);
	for (const std::string *bytes : {&stream, &damaged}) {
		SCOPED_TRACE(bytes == &stream ? "whole" : "damaged");
		for (const NamedRun &run :
		    runs_on(tmp, "disk.img.xz", *bytes, old))
			expect_run(run,
			    {progress(0), unverifiable(run.path, c.id), 1,
				old});
	}
}

// The same after a good first stream of more than a chunk: its first chunk
// is written, and the chunk in which the second stream begins is not.
TEST_P(UnverifiableCheck, InASecondStreamFailsInItsChunk)
{
	const CheckCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	SKIP_UNLESS_EMPTY(why_no_fixture("xz_threads_small_blocks"));
	TempDir tmp;
	const std::string input =
	    read_file(fixture_path("xz_threads_small_blocks")) +
	    xz_with_check(read_file(fixture_path(c.fixture)), c.id);
	const std::string old = random_bytes(12 * mib, 35);
	for (const NamedRun &run : runs_on(tmp, "disk.img.xz", input, old))
		expect_run(run,
		    {progress(1), unverifiable(run.path, c.id), 1,
			written_onto(old, large_image().substr(0, chunk))});
}

INSTANTIATE_TEST_SUITE_P(
    Xz, UnverifiableCheck, ::testing::ValuesIn(check_cases), CaseName());

// A refused form behind one or two zstd skippable frames is refused as
// without them. The frames are read as zstd's, so the refusal comes at the
// first read, after "Writing to 3"; nothing is written. So is a magic
// number alone at the input's end, too short for a zstd frame's header.
struct SkippedCase {
	const char *name;
	const char *fixture;
	const char *what;
	int frames;
	size_t first = 0;  // the fixture's first bytes only, where not 0
};

const SkippedCase skipped_cases[] = {
    {"lz4_behind_one_frame", "lz4", "lz4 data", 1},
    {"lz4_behind_two_frames", "lz4", "lz4 data", 2},
    {"lz4_legacy_behind_one_frame", "lz4_legacy", "lz4 data", 1},
    {"lz4_legacy_behind_two_frames", "lz4_legacy", "lz4 data", 2},
    {"lzip_behind_one_frame", "lzip", "lzip data", 1},
    {"lzip_behind_two_frames", "lzip", "lzip data", 2},
    {"lz4_magic_alone_behind_one_frame", "lz4", "lz4 data", 1, 4},
    {"lzip_magic_alone_behind_two_frames", "lzip", "lzip data", 2, 4},
};

class BehindSkippableFrames : public ::testing::TestWithParam<SkippedCase> {};

TEST_P(BehindSkippableFrames, ARefusedFormIsRefused)
{
	const SkippedCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_fixture(c.fixture));
	TempDir tmp;
	std::string input = zstd_skippable_frame(0xe, "a skippable frame");
	if (c.frames == 2)
		input += zstd_skippable_frame(0, std::string(70000, 's'));
	const std::string form = read_file(fixture_path(c.fixture));
	input += c.first > 0 ? form.substr(0, c.first) : form;
	const std::string old = random_bytes(64 * 1024, 36);
	for (const NamedRun &run : runs_on(tmp, "disk.img.zst", input, old))
		expect_run(run,
		    {progress(0),
			"Error: \"" + run.path + "\" holds " + c.what +
			    ", not a disk image: unpack it first.\n",
			251, old});
}

INSTANTIATE_TEST_SUITE_P(Zstd, BehindSkippableFrames,
    ::testing::ValuesIn(skipped_cases), CaseName());

// After a frame that gave decoded bytes, a refused form's magic is no image
// of its own but damage after the zstd image: libzstd's text, status 1, and
// the chunk that holds it is kept back.
TEST(AfterAFrameOfData, ARefusedFormsMagicIsDamage)
{
	bool have_zstd = false;
	shell("command -v zstd", &have_zstd);
	if (!have_zstd)
		GTEST_SKIP() << "zstd is not installed; skipped";
	SKIP_UNLESS_EMPTY(why_no_fixture("lz4"));
	TempDir tmp;
	write_file(tmp.path("content"), random_bytes(5000, 38));
	bool ok = false;
	shell("zstd -q -c < '" + tmp.path("content") + "' > '" +
		tmp.path("frame") + "'",
	    &ok);
	ASSERT_TRUE(ok);
	const std::string input =
	    read_file(tmp.path("frame")) + read_file(fixture_path("lz4"));
	const std::string old = random_bytes(64 * 1024, 39);
	for (const NamedRun &run : runs_on(tmp, "disk.img.zst", input, old))
		expect_run(run,
		    {progress(0),
			"imgspill: " + run.path +
			    ": zstd: Unknown frame descriptor\n",
			1, old});
}

// zstd frames with windows past libzstd's default (2^27) are decoded: a
// content larger than a window of 2^28; and a window of 2^31 (the format's
// largest) over a few bytes, as zstd writes it from a pipe. On a 32-bit
// build libzstd cannot take a window over 2^30.
TEST(LongWindow, OfTwoToThe28OverALargerContentIsDecoded)
{
	expect_long_window_decoded(LongWindowContent{28});
}

// A frame whose header asks for a window of 2^N bytes over content, written
// by zstd from a pipe.
std::string long_window_frame(
    const TempDir &tmp, unsigned window_log, const std::string &content)
{
	write_file(tmp.path("content"), content);
	bool ok = false;
	shell("zstd -q --long=" + std::to_string(window_log) + " -c < '" +
		tmp.path("content") + "' > '" + tmp.path("frame") + "'",
	    &ok);
	if (!ok)
		throw std::runtime_error("zstd --long failed");
	return read_file(tmp.path("frame"));
}

TEST(LongWindow, OfTwoToThe31OverAFewBytesIsDecoded)
{
	bool have_zstd = false;
	shell("command -v zstd", &have_zstd);
	if (!have_zstd)
		GTEST_SKIP() << "zstd is not installed; skipped";
	TempDir tmp;
	const std::string content = random_bytes(100000, 37);
	write_file(tmp.path("in.zst"), long_window_frame(tmp, 31, content));
	const Outcome r = run_tool(tmp.path("in.zst"), tmp.path("target"));
	if (sizeof(void *) == 4) {
		std::cout << "a 32-bit build: the window of 2^31 was refused\n";
		EXPECT_EQ(r.out, progress(0));
		EXPECT_EQ(r.err, too_much_memory(tmp.path("in.zst")));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(read_file(tmp.path("target")), "");
		return;
	}
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == content);
}

// Where the window's memory cannot be had, the message names the window.
// The address space is limited to what lets the tool start (about 100 MiB)
// but not take a window of 256 MiB.
TEST(LongWindow, WithoutMemoryForItFailsNamingIt)
{
	bool have_zstd = false;
	shell("command -v zstd", &have_zstd);
	if (!have_zstd)
		GTEST_SKIP() << "zstd is not installed; skipped";
	if (tool_is_sanitized)
		GTEST_SKIP() << "the sanitizers' runtime reserves more address "
				"space than ulimit -v leaves; skipped";
	if (*emulator != '\0')
		GTEST_SKIP() << "the tool runs under " << emulator
			     << ", whose own reservations ulimit -v would "
				"limit; skipped";
	TempDir tmp;
	const std::string old = random_bytes(64 * 1024, 38);
	for (unsigned window_log : {28u, 31u}) {
		SCOPED_TRACE("a window of 2^" + std::to_string(window_log));
		write_file(tmp.path("in.zst"),
		    long_window_frame(tmp, window_log, random_bytes(5000, 39)));
		write_file(tmp.path("target"), old);
		Launch how;
		how.program = "bash";
		how.argv = {"bash", "-c",
		    "ulimit -v 150000 && exec -a imgspill \"$1\" \"$2\" \"$3\"",
		    "bash", tool_path(), tmp.path("in.zst"),
		    tmp.path("target")};
		const Outcome r = launch(how);
		EXPECT_EQ(r.out, progress(0));
		if (sizeof(void *) == 4 && window_log > 30) {
			std::cout << "a 32-bit build: the window of 2^31 was "
				     "refused\n";
			EXPECT_EQ(r.err, too_much_memory(tmp.path("in.zst")));
		} else {
			EXPECT_EQ(r.err,
			    "imgspill: " + tmp.path("in.zst") +
				": zstd: out of memory for the frame's window "
				"of " +
				std::to_string((1u << window_log) >> 20) +
				" MiB\n");
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(read_file(tmp.path("target")) == old);
	}
}

// The threaded xz decoder starts as many threads as the CPUs the process may
// run on: under taskset on two of the CPUs this process may use, at most two
// for eleven blocks, and three on three of them where it may use three.
// Where liblzma has no threaded decoder (before 5.4), the tool starts none.
// strace counts the threads made.
std::string why_no_thread_count()
{
	if (*emulator != '\0')
		return std::string("the tool runs under ") + emulator +
		    ", and strace would count the emulator's threads";
	for (const char *tool : {"taskset", "strace"}) {
		bool ok = false;
		shell(std::string("command -v ") + tool, &ok);
		if (!ok)
			return std::string(tool) + " is not installed";
	}
	return why_no_fixture("xz_threads_small_blocks");
}

// The first count of the CPUs this process may use, as taskset's list, or
// "" where it may use fewer.
std::string allowed_cpus(int count)
{
	cpu_set_t allowed;
	if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
		return "";
	std::string list;
	for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; cpu++)
		if (CPU_ISSET(cpu, &allowed)) {
			list += (list.empty() ? "" : ",") + std::to_string(cpu);
			count--;
		}
	return count == 0 ? list : "";
}

TEST(XzThreads, AreAsManyAsTheCpusAllowed)
{
	SKIP_UNLESS_EMPTY(why_no_thread_count());
	TempDir tmp;
	for (const int count : {2, 3}) {
		const std::string cpus = allowed_cpus(count);
		if (cpus.empty()) {
			std::cout << "fewer than " << count
				  << " CPUs allowed: no run on " << count
				  << "\n";
			continue;
		}
		SCOPED_TRACE("taskset -c " + cpus);
		remove(tmp.path("target").c_str());
		Launch how;
		how.program = "taskset";
		how.argv = {"taskset", "-c", cpus, "strace", "-f", "-qq", "-o",
		    tmp.path("trace"), "-e", "trace=clone,clone3", tool_path(),
		    fixture_path("xz_threads_small_blocks"),
		    tmp.path("target")};
		// The leak check would start a thread of its own at the exit.
		if (tool_is_sanitized)
			how.env = {"ASAN_OPTIONS=detect_leaks=0"};
		const Outcome r = launch(how);
		EXPECT_EQ(r.out, progress(2));
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(read_file(tmp.path("target")) == large_image());
		// A call that another thread's line interrupts is written
		// twice: "<unfinished ...>", then "resumed".
		std::istringstream trace(read_file(tmp.path("trace")));
		size_t threads = 0;
		for (std::string line; std::getline(trace, line);)
			if (line.find("clone") != std::string::npos &&
			    line.find("resumed>") == std::string::npos)
				threads++;
		std::cout << "taskset -c " << cpus << ": " << threads
			  << " threads\n";
#if LZMA_VERSION < 50040002
		EXPECT_EQ(threads, 0u) << "liblzma before 5.4 decodes in one "
					  "thread";
#else
		if (count == 2) {
			EXPECT_GE(threads, 1u);
			EXPECT_LE(threads, 2u);
		} else {
			EXPECT_EQ(threads, 3u);
		}
#endif
	}
}

}  // namespace
