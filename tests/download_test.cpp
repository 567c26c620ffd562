// What a failed or odd download makes the tool do: a web page or bytes that
// begin no form under a name that promises one, refused before anything is
// written; xz checks that liblzma cannot make; zstd's long windows; a
// refused form behind zstd's skippable frames; and the xz threads that the
// CPUs allowed to the process set.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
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
};

const Magics gzip_form{"a gzip image", {"\x1f\x8b"}};
const Magics xz_form{"an xz image",
    {std::string("\xfd"
		 "7zXZ\0",
	6)}};
// A frame, or a skippable frame.
const Magics zstd_form{
    "a zstd image", {"\x28\xb5\x2f\xfd", "\x5e\x2a\x4d\x18"}};
// A stream's first block, or an empty stream's end.
const Magics bzip2_form{"a bzip2 image",
    {"BZh9\x31\x41\x59\x26\x53\x59", "BZh1\x17\x72\x45\x38\x50\x90"}};
const Magics zip_form{
    "a zip archive", {"PK\x03\x04", "PK\x05\x06", "PK\x07\x08"}};
const Magics sevenz_form{"a 7z archive", {"7z\xbc\xaf\x27\x1c"}};
const Magics lz4_form{"lz4 data", {"\x04\x22\x4d\x18", "\x02\x21\x4c\x18"}};
const Magics lzip_form{"lzip data", {"LZIP"}};
const Magics lzop_form{"lzop data", {std::string("\x89LZO\0\r\n\x1a\n", 9)}};
// The legacy format's default header: properties, an 8 MiB dictionary and
// an unknown size.
const Magics legacy_lzma_form{"legacy lzma data",
    {std::string("\x5d\0\0\x80\0", 5) + std::string(8, '\xff')}};
const Magics compress_form{"compress (.Z) data", {"\x1f\x9d"}};

const Magics *const every_form[] = {&gzip_form, &xz_form, &zstd_form,
    &bzip2_form, &zip_form, &sevenz_form, &lz4_form, &lzip_form, &lzop_form,
    &legacy_lzma_form, &compress_form};

// Every strict beginning of the magics: a download cut inside them.
std::set<std::string> cuts_of(const Magics &form)
{
	std::set<std::string> cuts;
	for (const std::string &magic : form.magics)
		for (size_t n = 1; n < magic.size(); n++)
			cuts.insert(magic.substr(0, n));
	return cuts;
}

// Error pages as servers send them, and as they are saved.
const std::string web_pages[] = {
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n",
    "<html>\r\n<body>Forbidden</body></html>\r\n",
    "\xef\xbb\xbf<!DOCTYPE html><html lang=\"en\"></html>\n",
    " \t\r\n\f\v\n<!doctype HTML>\n<title>Sign in</title>\n",
    "\xef\xbb\xbf\n\n  <HtMl>\n<p>Service unavailable</p>\n",
};

const std::string junk = "not a disk image, nor any form\n";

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
// under any other name and from /dev/stdin; an empty input is an empty
// image; the bytes, not the name, tell a form.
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
		inputs.push_back({junk, [&](const std::string &path) {
					  return Expected{"",
					      "Error: \"" + path +
						  "\" is named as " +
						  c.promised->what +
						  " but holds none: it is not "
						  "a disk image.\n",
					      251, old};
				  }});
	} else {
		for (const Magics *form : every_form)
			for (const std::string &cut : cuts_of(*form))
				if (c.every_cut)
					raw(cut);
		raw(junk);
		raw("x");
	}
	raw("");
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

INSTANTIATE_TEST_SUITE_P(
    Names, Download, ::testing::ValuesIn(name_cases), CaseName());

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
