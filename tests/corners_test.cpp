// The corners of reading an image that the form tables do not reach: a read
// that fails inside a compressed image, an error met while the xz threads
// are fed, memory running out, bytes that come close to a magic, a tar
// header or another form's magic where only the first bytes are judged, the
// input buffer's edge at a chunk's last byte, and a path as long as Linux
// allows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "gz.h"
#include "harness.h"

namespace {

using named_case::operator<<;

// The tool reads the input's first 512 bytes to tell its form, then hands
// them to the decoder as its first input; after them the decoders read the
// input 256 KiB at a time.
constexpr size_t head_size = 512;
constexpr size_t input_buffer = 256 * 1024;

std::string little_endian(uint64_t value, size_t bytes)
{
	std::string out;
	for (size_t i = 0; i < bytes; i++)
		out += static_cast<char>(value >> (8 * i));
	return out;
}

uint32_t crc(const std::string &bytes)
{
	return static_cast<uint32_t>(
	    crc32(0, reinterpret_cast<const Bytef *>(bytes.data()),
		static_cast<uInt>(bytes.size())));
}

std::string varint(uint64_t value)
{
	std::string out;
	while (value >= 0x80) {
		out += static_cast<char>((value & 0x7f) | 0x80);
		value >>= 7;
	}
	return out + static_cast<char>(value);
}

// An xz stream of one block whose LZMA2 data are stored, in chunks of the
// given sizes (each 64 KiB at most) holding data, so that every byte of data
// lies at an offset that the test chooses: the block header takes
// header_size bytes (a multiple of 4, 12 or more), each chunk 3 bytes before
// its data. Check CRC32. check_id changes the check type recorded in the
// stream's flags (the check field stays 4 bytes, as for CRC32).
std::string stored_xz(const std::string &data,
    const std::vector<size_t> &chunks, size_t header_size,
    unsigned check_id = 1)
{
	const std::string flags =
	    std::string(1, '\0') + static_cast<char>(check_id);
	std::string out = std::string("\xfd"
				      "7zXZ\0",
			      6) +
	    flags + little_endian(crc(flags), 4);
	// Block header: its size / 4 - 1, flags (one filter, no sizes),
	// LZMA2 with a 1 MiB dictionary, padding, CRC32.
	std::string header;
	header += static_cast<char>(header_size / 4 - 1);
	header += std::string("\x00\x21\x01\x10", 4);
	header += std::string(header_size - 4 - header.size(), '\0');
	header += little_endian(crc(header), 4);
	std::string block = header;
	size_t at = 0;
	for (size_t i = 0; i < chunks.size(); i++) {
		const size_t n = chunks[i];
		block += static_cast<char>(i == 0 ? 0x01 : 0x02);
		block += static_cast<char>((n - 1) >> 8);
		block += static_cast<char>((n - 1) & 0xff);
		block += data.substr(at, n);
		at += n;
	}
	block += '\0';
	const size_t unpadded = block.size() + 4;
	block += std::string((4 - block.size() % 4) % 4, '\0');
	block += little_endian(crc(data), 4);
	out += block;
	std::string index = std::string(1, '\0') + varint(1) +
	    varint(unpadded) + varint(data.size());
	index += std::string((4 - index.size() % 4) % 4, '\0');
	index += little_endian(crc(index), 4);
	out += index;
	const std::string backward =
	    little_endian(index.size() / 4 - 1, 4) + flags;
	return out + little_endian(crc(backward), 4) + backward + "YZ";
}

// A zstd frame whose blocks are raw (each 128 KiB at most), after a
// skippable frame of skip bytes (8 or more): each byte of data lies where
// the test chooses.
std::string stored_zstd(
    const std::string &data, const std::vector<size_t> &blocks, size_t skip)
{
	std::string out = little_endian(0x184d2a50, 4) +
	    little_endian(skip - 8, 4) + std::string(skip - 8, 'S');
	// Magic; no content size, checksum or dictionary; a window of 8 MiB.
	out += std::string("\x28\xb5\x2f\xfd\x00\x68", 6);
	size_t at = 0;
	for (size_t i = 0; i < blocks.size(); i++) {
		const size_t n = blocks[i];
		const bool last = i + 1 == blocks.size();
		out += little_endian((n << 3) | (last ? 1 : 0), 3);
		out += data.substr(at, n);
		at += n;
	}
	return out;
}

// A zstd frame of the format's legacy version 0.7, which libzstd decodes
// and no encoder here writes: a window of 8 MiB, and the data in raw blocks
// of 128 KiB at most (the type, 1, in a block header's top two bits, then
// the size, big-endian), then the end block (type 3).
std::string legacy_zstd_frame(const std::string &data)
{
	std::string out("\x27\xb5\x2f\xfd\x00\x68", 6);
	for (size_t at = 0; at < data.size(); at += 128 * 1024) {
		const size_t n = std::min(data.size() - at, size_t{128 * 1024});
		out += static_cast<char>(0x40 | n >> 16);
		out += static_cast<char>(n >> 8 & 0xff);
		out += static_cast<char>(n & 0xff);
		out += data.substr(at, n);
	}
	return out + std::string("\xc0\0\0", 3);
}

// A gzip member of stored blocks (each 65,535 bytes at most) with a file
// name of name_length bytes.
std::string stored_gzip(const std::string &data,
    const std::vector<size_t> &blocks, size_t name_length)
{
	std::string out = std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10) +
	    std::string(name_length, 'n') + '\0';
	size_t at = 0;
	for (size_t i = 0; i < blocks.size(); i++) {
		const size_t n = blocks[i];
		out += static_cast<char>(i + 1 == blocks.size() ? 1 : 0);
		out += little_endian(n, 2) + little_endian(n ^ 0xffff, 2);
		out += data.substr(at, n);
		at += n;
	}
	return out + little_endian(crc(data), 4) +
	    little_endian(data.size(), 4);
}

// Splits size bytes into count pieces of at most largest bytes.
std::vector<size_t> pieces(size_t size, size_t count, size_t largest)
{
	std::vector<size_t> out;
	for (size_t i = 0; i < count; i++) {
		const size_t left = count - i;
		size_t n = (size + left - 1) / left;
		if (n > largest)
			n = largest;
		out.push_back(n);
		size -= n;
	}
	return out;
}

// What an image of these bytes is like where it matters here: every MiB
// 7/8 repeating structures and 1/8 bytes that do not compress, so that an
// encoder's output is a few MiB long and read in many fills.
std::string mixed(size_t size)
{
	std::string bytes = pattern(size);
	const std::string noise = random_bytes(size / 8 + mib, 7);
	for (size_t at = 0; at < size; at += mib) {
		const size_t n = std::min(mib / 8, size - at);
		bytes.replace(at, n, noise, at / 8, n);
	}
	return bytes;
}

std::string why_no_tool(const std::string &tool)
{
	bool ok = false;
	shell("command -v " + tool + " >/dev/null", &ok);
	return ok ? "" : tool + " is not installed";
}

// What the encoder command writes from data on its standard input.
std::string encoded(
    const TempDir &tmp, const std::string &command, const std::string &data)
{
	write_file(tmp.path("plain"), data);
	bool ok = false;
	shell(command + " < '" + tmp.path("plain") + "' > '" +
		tmp.path("encoded") + "'",
	    &ok);
	EXPECT_TRUE(ok) << command;
	return read_file(tmp.path("encoded"));
}

// ---------------------------------------------------------------------
// A read that fails inside the image, as on a failing USB stick or network
// file system: the medium hands over the bytes before a bad place, then
// fails every read with EIO. The read that meets it fails whole (zlib
// discards what it got), so the decoder has the input up to the last fill
// before the bad place, and every chunk that decodes from that is written.

struct FailingRead {
	const char *name;
	const char *tool;  // the encoder, "" for the tests' own gzip
	const char *command;
	const char *decoder;  // the reference decoder of a prefix
};

const FailingRead failing_reads[] = {
    {"gzip", "", "", "gzip -dc"},
    {"xz", "xz", "xz -0 -T1 -c", "xz -dc"},
    {"zstd", "zstd", "zstd -q -1 -c", "zstd -q -dc"},
    {"bzip2", "bzip2", "bzip2 -1 -c", "bzip2 -dc"},
};

class ReadFailsInside : public ::testing::TestWithParam<FailingRead> {};

TEST_P(ReadFailsInside, WritesTheChunksBeforeItThenSaysWhatZlibSays)
{
	const FailingRead &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_preload("make its read() fail"));
	SKIP_UNLESS_EMPTY(why_no_tool(c.decoder));
	if (*c.tool != '\0')
		SKIP_UNLESS_EMPTY(why_no_tool(c.tool));
	TempDir tmp;
	const std::string image = mixed(3 * chunk);
	const std::string input =
	    *c.tool == '\0' ? gzip(image) : encoded(tmp, c.command, image);
	// The bad place: five sixths into the input, inside the third chunk.
	const size_t bad = input.size() * 5 / 6;
	// The bytes the decoder gets: the head, then whole fills before it
	// (zlib reads gzip in fills of 8 KiB, a divisor of 256 KiB).
	const size_t fill = *c.tool == '\0' ? 8192 : input_buffer;
	const size_t start = *c.tool == '\0' ? 0 : head_size;
	const size_t had = start + (bad - start) / fill * fill;
	write_file(tmp.path("had"), input.substr(0, had));
	const std::string decoded_size = shell(std::string(c.decoder) + " < '" +
	    tmp.path("had") + "' 2>/dev/null | wc -c");
	const size_t chunks =
	    static_cast<size_t>(std::stoull(decoded_size) / chunk);
	// What the input is made for: the bad place is met inside the third
	// chunk, well away from its edges.
	ASSERT_EQ(chunks, 2U) << decoded_size << " bytes decode before it";

	const std::string path = tmp.path(std::string("in.") + c.name);
	write_file(path, input);
	Launch how;
	how.argv = {"imgspill", path, tmp.path("target")};
	how.env = preloading(fail_close_lib_path(),
	    {"IMGSPILL_TEST_FAIL_READ=4:" + std::to_string(bad)});
	const Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(chunks));
	EXPECT_EQ(r.err, "imgspill: " + path + ": Input/output error\n");
	EXPECT_EQ(r.status, 1);
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), chunks * chunk);
	EXPECT_TRUE(target == image.substr(0, chunks * chunk));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReadFailsInside, ::testing::ValuesIn(failing_reads), CaseName());

// ---------------------------------------------------------------------
// xz: an error met while the decoder is fed beyond a full chunk. The image
// is one stored block of exactly one chunk, whose last byte is the last of
// a fill of the input; the block's end and the stream's index come in the
// next fill, which the decoder is given while the chunk is written. The
// index is damaged: the next read says so in liblzma's words, after the
// chunk is written.
size_t xz_index_offset(const std::string &stream)
{
	const std::string footer = stream.substr(stream.size() - 12);
	uint64_t backward = 0;
	for (size_t i = 0; i < 4; i++)
		backward |= static_cast<uint64_t>(
				static_cast<unsigned char>(footer[4 + i]))
		    << (8 * i);
	return stream.size() - 12 - static_cast<size_t>((backward + 1) * 4);
}

// The first chunk of image as stored xz whose chunk's last byte lies at
// offset aim of the stream.
std::string stored_xz_aimed(const std::string &image, size_t aim)
{
	const size_t last = chunk - 1;
	size_t header = 12;
	while ((aim - 12 - header - last) % 3 != 0 ||
	    (aim - 12 - header - last) / 3 < chunk / 65536)
		header += 4;
	const size_t before = (aim - 12 - header - last) / 3;
	std::vector<size_t> chunks = pieces(chunk, before, 65536);
	if (image.size() > chunk)
		for (size_t n : pieces(image.size() - chunk, 5, 65536))
			chunks.push_back(n);
	const std::string input = stored_xz(image, chunks, header);
	EXPECT_EQ(input[aim], image[last]);
	return input;
}

TEST(XzFed, ErrorMetBeyondAFullChunkIsReportedAfterIt)
{
	TempDir tmp;
	const std::string image = random_bytes(chunk, 13);
	std::string input =
	    stored_xz_aimed(image, head_size + 40 * input_buffer - 1);
	input[xz_index_offset(input) + 2] ^= 0x01;
	const std::string path = tmp.path("in.xz");
	write_file(path, input);
	const Outcome r = run_tool(path, tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(
	    r.err, "imgspill: " + path + ": xz: compressed data is corrupt\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

// xz: 12 bytes or more after the last stream that begin no stream. liblzma
// 5.4 says "compressed data is corrupt" (it says "not an xz stream" only of
// a first stream, whose magic the tool has checked already); each text is
// accepted, and the test prints which it saw.
TEST(XzAfterTheLastStream, BytesThatBeginNoStreamAreAnError)
{
	TempDir tmp;
	const std::string image = pattern(5000, 4);
	const std::string stream = stored_xz(image, {image.size()}, 12);
	for (const size_t junk : {size_t{12}, size_t{16}, size_t{100}}) {
		SCOPED_TRACE(std::to_string(junk) + " bytes");
		const std::string path = tmp.path("in.xz");
		write_file(path, stream + std::string(junk, 'J'));
		const Outcome r = run_tool(path, tmp.path("target"));
		const std::string said = "imgspill: " + path + ": xz: ";
		EXPECT_TRUE(r.err == said + "compressed data is corrupt\n" ||
		    r.err == said + "not an xz stream\n")
		    << r.err;
		printf("%zu bytes after the stream: %s", junk,
		    r.err.substr(said.size()).c_str());
		EXPECT_EQ(r.out, progress(0));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(read_file(tmp.path("target")), "");
		unlink(tmp.path("target").c_str());
	}
}

// ---------------------------------------------------------------------
// Memory running out. Where the tool meets it depends on what the machine
// has, so the tests make it run out on purpose: a preloaded library makes
// every allocation fail from the Kth on (counted from the input's open),
// and K steps from 1 until the tool writes the whole image. On the way each
// of the tool's allocations meets the failure in turn, in the order the tool
// makes them: zlib's buffers for the input (zlib's text, which has no path),
// the decoder's start, then its memory for the data; a bzip2 image of two
// streams starts a decoder again for the second. Each run ends with its
// message, status 1 and nothing written, and the outcomes come in that
// order. How many allocations each takes is the libraries' own, and only
// printed. A zstd frame of a larger window than the frame before it makes
// libzstd allocate again, and its message names that window, even where its
// header comes split between two reads of the input; a frame of the
// format's legacy version, whose window the tool does not read, has
// libzstd's own text.

enum RanOut : size_t { zlib_buffers, decoder_start, decoder_data, second_data };
const char *const ran_out_names[] = {"zlib's buffers", "the decoder's start",
    "its data", "the second stream's data"};

struct AllocationCase {
	const char *name;
	const char *tool;  // the encoder, "" for the tests' own gzip
	const char *command;
	// The bytes of the image in a first stream of their own, 0 for one.
	size_t first_stream;
	const char *form;  // as the messages name it
	const char *decoding;  // the message where decoding runs out
	std::vector<RanOut> order;  // the outcomes as K steps up
	bool threads = false;  // whether the decoder starts threads
	// Where decoding the second stream runs out with a message of its
	// own: that message; the first stream's own command (a smaller
	// window) and the length of its output, where they matter; and the
	// test's own second stream, where no encoder here writes it.
	const char *second_decoding = nullptr;
	const char *first_command = nullptr;
	size_t first_length = 0;
	std::string (*second_stream)(const std::string &data) = nullptr;
};

const AllocationCase allocation_cases[] = {
    // zlib says "out of memory" of its buffers, of inflate's state and of
    // its window alike.
    {"gzip", "", "", 0, "", "", {zlib_buffers}},
    // One block, of the largest dictionary.
    {"xz_one_block", "xz", "xz -9 -T1 -c", 0, "xz", "xz: out of memory",
	{zlib_buffers, decoder_start, decoder_data}},
    // Blocks of 256 KiB with their sizes in their headers: the threaded
    // decoder (liblzma 5.4 and later) hands them to threads of its own.
    {"xz_blocks_side_by_side", "xz", "xz -6 -T4 --block-size=256KiB -c", 0,
	"xz", "xz: out of memory", {zlib_buffers, decoder_start, decoder_data},
	true},
    {"zstd", "zstd", "zstd -q -19 -c", 0, "zstd",
	"zstd: out of memory for the frame's window of 8 MiB",
	{zlib_buffers, decoder_start, decoder_data}},
    // A first frame of 498 bytes that do not compress, stored raw in 507,
    // so that the input's first read ends 5 bytes into the second frame:
    // after its magic number and descriptor, before its window's byte.
    {"zstd_second_frame_across_the_first_read", "zstd", "zstd -q -19 -c", 498,
	"zstd", "zstd: out of memory for the frame's window of 2 MiB",
	{zlib_buffers, decoder_start, decoder_data, second_data}, false,
	"zstd: out of memory for the frame's window of 8 MiB",
	"zstd -q -c --no-check", head_size - 5},
    {"zstd_legacy_second_frame", "zstd", "zstd -q -c", 5000, "zstd",
	"zstd: out of memory for the frame's window of 2 MiB",
	{zlib_buffers, decoder_start, decoder_data, second_data}, false,
	"zstd: Allocation error : not enough memory", nullptr, 0,
	legacy_zstd_frame},
    {"bzip2", "bzip2", "bzip2 -9 -c", 0, "bzip2", "bzip2: out of memory",
	{zlib_buffers, decoder_start, decoder_data}},
    // The second stream's decoder starts inside the first chunk.
    {"bzip2_two_streams", "bzip2", "bzip2 -9 -c", 5000, "bzip2",
	"bzip2: out of memory",
	{zlib_buffers, decoder_start, decoder_data, decoder_start,
	    decoder_data}},
};

class OutOfMemory : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(OutOfMemory, EachAllocationFromTheKthOnEndsTheRunWithItsMessage)
{
	const AllocationCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_preload("make its allocations fail"));
	// The library's allocations go on to the sanitizers' allocator, but
	// their runtime allocates for each thread as it starts, and stops the
	// run where that fails.
	if (c.threads && tool_is_sanitized)
		GTEST_SKIP() << "the sanitizers' runtime cannot start a thread "
				"once allocations fail; skipped";
	if (*c.tool != '\0')
		SKIP_UNLESS_EMPTY(why_no_tool(c.tool));
	TempDir tmp;
	const std::string image = mixed(mib);
	std::string input;
	if (*c.tool == '\0') {
		input = gzip(image);
	} else if (c.first_stream == 0) {
		input = encoded(tmp, c.command, image);
	} else {
		input = encoded(tmp,
		    c.first_command != nullptr ? c.first_command : c.command,
		    image.substr(0, c.first_stream));
		if (c.first_length != 0) {
			ASSERT_EQ(input.size(), c.first_length);
		}
		const std::string rest = image.substr(c.first_stream);
		input += c.second_stream != nullptr
		    ? c.second_stream(rest)
		    : encoded(tmp, c.command, rest);
	}
	const std::string path = tmp.path(std::string("in.") + c.name);
	write_file(path, input);
	const std::string said = "imgspill: " + path + ": ";
	std::vector<std::string> outcomes = {"imgspill: out of memory\n",
	    said + c.form + ": cannot start the decoder: out of memory\n",
	    said + c.decoding + "\n"};
	if (c.second_decoding != nullptr)
		outcomes.push_back(said + c.second_decoding + "\n");
	std::vector<RanOut> seen;
	std::string seen_at;
	bool written = false;
	for (unsigned k = 1; !written && k <= 1000; k++) {
		SCOPED_TRACE("from allocation " + std::to_string(k) + " on");
		unlink(tmp.path("target").c_str());
		Launch how;
		how.argv = {"imgspill", path, tmp.path("target")};
		how.env = preloading(FAIL_ALLOC_LIB,
		    {"IMGSPILL_TEST_FAIL_ALLOC=" + std::to_string(k)});
		const Outcome r = launch(how);
		const std::string target = read_file(tmp.path("target"));
		if (r.status == 0) {
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(target == image);
			seen_at += "K = " + std::to_string(k) + ": written";
			written = true;
			break;
		}
		size_t which = 0;
		while (which < outcomes.size() && r.err != outcomes[which])
			which++;
		ASSERT_LT(which, outcomes.size()) << r.err;
		EXPECT_EQ(r.out, progress(0));
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(target, "");
		if (seen.empty() || seen.back() != which) {
			seen.push_back(static_cast<RanOut>(which));
			seen_at += "K = " + std::to_string(k) + ": " +
			    ran_out_names[which] + "; ";
		}
	}
	printf("%s: every allocation failing from the Kth on, first at %s\n",
	    c.name, seen_at.c_str());
	EXPECT_TRUE(written) << "the image was never written";
	EXPECT_EQ(seen, c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, OutOfMemory, ::testing::ValuesIn(allocation_cases), CaseName());

// The same under `ulimit -v`, as a user meets it: limits from the lowest at
// which the tool gets past its input's open upwards, page by page. Where the
// limit falls between the libraries' mappings and the decoders' memory
// depends on the address space the run happens to get (the dynamic linker
// maps libarchive's libraries too, and the threaded xz decoder starts
// small), so no outcome is required: each run either cannot start (the
// shell's status 127 where the dynamic linker cannot map the libraries, or
// the input's open failing), or ends with status 1, one of the messages that
// say why and nothing written, or writes the whole image. The test prints
// which outcomes it saw.

struct MemoryCase {
	const char *name;
	const char *tool;
	const char *command;
	const char *decoding;  // the message where decoding runs out
};

const MemoryCase memory_cases[] = {
    {"xz", "xz", "xz -9 -T1 -c", "xz: out of memory"},
    {"bzip2", "bzip2", "bzip2 -9 -c", "bzip2: out of memory"},
    {"zstd", "zstd", "zstd -q -19 -c",
	"zstd: out of memory for the frame's window of 8 MiB"},
};

class OutOfMemoryUnderUlimit : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(OutOfMemoryUnderUlimit, EachRunCannotStartSaysWhyOrWrites)
{
	const MemoryCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_address_limit());
	SKIP_UNLESS_EMPTY(why_no_tool(c.tool));
	TempDir tmp;
	const std::string image = mixed(4 * mib);
	const std::string path = tmp.path(std::string("in.") + c.name);
	write_file(path, encoded(tmp, c.command, image));
	const std::string tool = tool_path();
	auto run = [&](unsigned long kib) {
		unlink(tmp.path("target").c_str());
		Launch how;
		how.program = "/bin/sh";
		how.argv = {"sh", "-c",
		    "ulimit -v " + std::to_string(kib) +
			" && exec \"$0\" \"$@\"",
		    tool, path, tmp.path("target")};
		how.env = {"GLIBC_TUNABLES=glibc.malloc.top_pad=0:"
			   "glibc.malloc.mmap_threshold=0"};
		return launch(how);
	};
	// The lowest limit in KiB at which the tool gets past its input's
	// open, to the page, as far as a search can tell.
	unsigned long low = 1024;
	unsigned long high = 1024 * 1024;
	ASSERT_EQ(run(high).status, 0);
	while (high - low > 4) {
		const unsigned long middle = (low + high) / 2;
		if (run(middle).out.empty())
			low = middle;
		else
			high = middle;
	}
	const std::string said = tool + ": ";
	const std::string cannot_open = tool + ": can't gzopen " + path + "\n";
	const std::string outcomes[] = {said + "out of memory\n",
	    said + path + ": " + c.name +
		": cannot start the decoder: out of memory\n",
	    said + path + ": " + c.decoding + "\n"};
	const char *const names[] = {ran_out_names[zlib_buffers],
	    ran_out_names[decoder_start], ran_out_names[decoder_data],
	    "cannot start", "the input's open", "written"};
	enum { not_started = 3, not_opened = 4, written = 5 };
	std::set<size_t> seen;
	std::string seen_at;
	// Page by page, until decoding runs out or the image is written.
	for (unsigned long kib = high; seen.count(decoder_data) == 0 &&
	     seen.count(written) == 0 && kib < high + 4096;
	     kib += 4) {
		const Outcome r = run(kib);
		SCOPED_TRACE("ulimit -v " + std::to_string(kib));
		size_t which = 0;
		if (r.status == 127 && r.out.empty() &&
		    !exists(tmp.path("target"))) {
			which = not_started;
		} else if (r.err == cannot_open) {
			which = not_opened;
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.status, 253);
			EXPECT_EQ(read_file(tmp.path("target")), "");
		} else if (r.status == 0) {
			which = written;
			EXPECT_EQ(r.out, progress(1));
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(read_file(tmp.path("target")) == image);
		} else {
			while (which < 3 && r.err != outcomes[which])
				which++;
			ASSERT_LT(which, 3U) << r.status << " " << r.err;
			EXPECT_EQ(r.out, progress(0));
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(read_file(tmp.path("target")), "");
		}
		if (seen.insert(which).second)
			seen_at += std::string(seen_at.empty() ? "" : ", ") +
			    names[which] + " at " + std::to_string(kib) +
			    " KiB";
	}
	printf("%s: outcomes first seen: %s\n", c.name, seen_at.c_str());
}

INSTANTIATE_TEST_SUITE_P(Decoders, OutOfMemoryUnderUlimit,
    ::testing::ValuesIn(memory_cases), CaseName());

// ---------------------------------------------------------------------
// First bytes: near misses of a magic are raw images; what comes after the
// first read is never judged.

struct RawCase {
	const char *name;
	std::string first;  // the first bytes, followed by a pattern
};

const RawCase raw_cases[] = {
    {"zip_magic_but_its_last_byte", "PK\x03"},
    {"empty_zip_magic_but_its_last_byte", "PK\x05"},
    {"split_zip_magic_but_its_last_byte", "PK\x07"},
    {"lz4_magic_but_its_last_byte", std::string("\x04\x22\x4d", 3)},
    {"legacy_lz4_magic_but_its_last_byte", std::string("\x02\x21\x4c", 3)},
    {"lzip_magic_but_its_last_byte", "LZI"},
    {"7z_magic_but_its_last_byte", std::string("7z\xbc\xaf\x27", 5)},
    {"lzop_magic_but_its_last_byte", std::string("\x89LZO\x00\r\n\x1a", 8)},
    // 5D 00 begins the default lzma header, but its size field holds
    // neither all ones nor a size below 2^56.
    {"5d_00_without_an_lzma_size",
	std::string(
	    "\x5d\x00\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff\x01", 13)},
    {"5d_00_in_twelve_bytes",
	std::string("\x5d\x00\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff", 12)},
    // A size of 2^56: its last byte is not zero.
    {"5d_00_with_a_size_of_2_to_the_56",
	std::string(
	    "\x5d\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x00\x01", 13)},
    // Neither all ones nor ending in zero, from the size's first byte on.
    {"5d_00_with_a_size_of_ones_but_its_first_byte",
	std::string(
	    "\x5d\x00\x00\x80\x00\x00\xff\xff\xff\xff\xff\xff\xff", 13)},
    // Properties other than the default's, with a size that would do.
    {"5d_01_with_a_size_below_2_to_the_56",
	std::string(
	    "\x5d\x01\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff\x00", 13)},
    // White space to the end of the 64 KiB read to tell a web page, and
    // a tag after them, which is not looked for.
    {"white_space_to_the_web_page_bound", std::string(64 * 1024, ' ')},
    {"web_page_beyond_the_bound",
	std::string(70000, '\n') + "<!DOCTYPE html><html></html>\n"},
};

class NearMiss : public ::testing::TestWithParam<RawCase> {};

TEST_P(NearMiss, OfAMagicIsARawImage)
{
	const RawCase &c = GetParam();
	TempDir tmp;
	const std::string input = c.first + pattern(3 * mib, 5);
	write_file(tmp.path("in.img"), input);
	const Outcome r = run_tool(tmp.path("in.img"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == input);
}

INSTANTIATE_TEST_SUITE_P(
    FirstBytes, NearMiss, ::testing::ValuesIn(raw_cases), CaseName());

// A v7 tar header is told by its checksum: octal digits after any spaces,
// ended by a NUL or a space or by the field's end, that give the sum of the
// header's bytes. GNU tar ends them with a NUL and a space; every other
// ending that gives the sum is a tar too, and its image is written. A field
// that begins with a NUL, or whose digits end in another byte, is no
// checksum: the bytes are a raw image.
struct ChecksumCase {
	const char *name;
	std::string (*field)(unsigned sum);  // the field's 8 bytes
	bool tar;
};

std::string octal(unsigned value, int digits)
{
	char text[16];
	snprintf(text, sizeof text, "%0*o", digits, value);
	return text;
}

const std::string nul(1, '\0');

const ChecksumCase checksum_cases[] = {
    {"as_gnu_tar_writes_it",
	[](unsigned sum) { return octal(sum, 6) + nul + " "; }, true},
    {"ended_by_a_space_at_154",
	[](unsigned sum) { return octal(sum, 6) + " " + nul; }, true},
    {"ended_by_two_spaces", [](unsigned sum) { return octal(sum, 6) + "  "; },
	true},
    {"seven_digits_and_a_nul", [](unsigned sum) { return octal(sum, 7) + nul; },
	true},
    {"eight_digits", [](unsigned sum) { return octal(sum, 8); }, true},
    {"after_two_spaces",
	[](unsigned sum) { return "  " + octal(sum, 5) + nul; }, true},
    {"a_nul_at_148", [](unsigned sum) { return nul + octal(sum, 6) + nul; },
	false},
    {"ended_by_a_letter",
	[](unsigned sum) { return octal(sum, 6) + "x" + nul; }, false},
};

class V7Checksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(V7Checksum, IsToldAsEveryTarReaderTellsIt)
{
	const ChecksumCase &c = GetParam();
	SKIP_UNLESS_EMPTY(why_no_tool("tar"));
	TempDir tmp;
	const std::string image = pattern(300 * 1024, 6);
	write_file(tmp.path("disk.img"), image);
	bool ok = false;
	shell("cd '" + tmp.dir() +
		"' && tar --format=v7 --mtime=@0 --owner=0 --group=0 "
		"--numeric-owner -cf in.tar disk.img",
	    &ok);
	ASSERT_TRUE(ok);
	std::string input = read_file(tmp.path("in.tar"));
	// The sum of the header's bytes, the checksum field's counted as
	// spaces.
	unsigned sum = 8 * ' ';
	for (size_t i = 0; i < 512; i++)
		if (i < 148 || i >= 156)
			sum += static_cast<unsigned char>(input[i]);
	const std::string field = c.field(sum);
	ASSERT_EQ(field.size(), 8U);
	input.replace(148, 8, field);
	write_file(tmp.path("in.img"), input);
	const Outcome r = run_tool(tmp.path("in.img"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == (c.tar ? image : input));
}

INSTANTIATE_TEST_SUITE_P(
    FirstBytes, V7Checksum, ::testing::ValuesIn(checksum_cases), CaseName());

// White space is read on, past the first 512 bytes, to tell a web page: a
// read that fails in it is reported as every read failure, by the first
// read of the image, and nothing is written.
TEST(WhiteSpace, AReadThatFailsInItIsReported)
{
	SKIP_UNLESS_EMPTY(why_no_preload("make its read() fail"));
	TempDir tmp;
	const std::string path = tmp.path("in.img");
	write_file(path, std::string(60000, ' ') + pattern(mib));
	Launch how;
	how.argv = {"imgspill", path, tmp.path("target")};
	how.env = preloading(
	    fail_close_lib_path(), {"IMGSPILL_TEST_FAIL_READ=4:30000"});
	const Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(0));
	EXPECT_EQ(r.err, "imgspill: " + path + ": Input/output error\n");
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

TEST(LegacyLzma, ThatRecordsItsSizeIsRefused)
{
	TempDir tmp;
	// Properties 5D, a dictionary of 8 MiB, a size of 3 MiB.
	write_file(tmp.path("in.img"),
	    std::string("\x5d\x00\x00\x80\x00", 5) + little_endian(3 * mib, 8) +
		pattern(mib));
	const Outcome r = run_tool(tmp.path("in.img"), tmp.path("target"));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	    "Error: \"" + tmp.path("in.img") +
		"\" holds legacy lzma data, not a disk image: unpack it "
		"first.\n");
	EXPECT_EQ(r.status, 251);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

// Behind a zstd skippable frame, the first bytes of what follows are judged
// as they are without it, even where the input's first read ends after one
// of them: 5D begins both the lzma header and a skippable frame's magic, so
// that libzstd waits for more before it refuses the bytes.
TEST(LegacyLzma, BehindASkippableFrameAcrossTheFirstReadIsRefused)
{
	TempDir tmp;
	const size_t payload = head_size - 8 - 1;
	const std::string path = tmp.path("in.zst");
	write_file(path,
	    little_endian(0x184d2a50, 4) + little_endian(payload, 4) +
		std::string(payload, 's') +
		std::string("\x5d\x00\x00\x80\x00", 5) +
		little_endian(3 * mib, 8) + pattern(mib));
	const Outcome r = run_tool(path, tmp.path("target"));
	EXPECT_EQ(r.out, progress(0));
	EXPECT_EQ(r.err,
	    "Error: \"" + path +
		"\" holds legacy lzma data, not a disk image: unpack it "
		"first.\n");
	EXPECT_EQ(r.status, 251);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

// A tar header (ustar at offset 257 of a 512-byte block) at the start of the
// second chunk is part of the image, raw or in gzip.
TEST(TarHeader, InALaterChunkIsWrittenWithTheImage)
{
	std::string image = pattern(2 * chunk + mib, 3);
	std::string tar_header(512, '\0');
	tar_header.replace(0, 8, "disk.img");
	tar_header.replace(257, 8,
	    std::string("ustar\x00"
			"00",
		8));
	image.replace(chunk, 512, tar_header);
	for (const bool gzipped : {false, true}) {
		SCOPED_TRACE(gzipped ? "gzip" : "raw");
		TempDir tmp;
		const std::string path = tmp.path(gzipped ? "in.gz" : "in.img");
		write_file(path, gzipped ? gzip(image) : image);
		const Outcome r = run_tool(path, tmp.path("target"));
		EXPECT_EQ(r.out, progress(3));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(read_file(tmp.path("target")) == image);
	}
}

// gzip decodes what it holds, whatever that begins with: only what gzip
// holds is the image, and it is written as gzip decodes it.
struct InGzipCase {
	const char *name;
	std::string first;
};

const InGzipCase in_gzip_cases[] = {
    {"xz_gz",
	std::string("\xfd"
		    "7zXZ\x00\x00\x04",
	    8)},
    {"zip_gz", std::string("PK\x03\x04\x14\x00", 6)},
    {"zstd_gz", std::string("\x28\xb5\x2f\xfd", 4)},
    {"bz2_gz", std::string("BZh91AY&SY", 10)},
    {"lz4_gz", std::string("\x04\x22\x4d\x18", 4)},
    {"web_page_gz", "<!DOCTYPE html><html>"},
};

class InGzip : public ::testing::TestWithParam<InGzipCase> {};

TEST_P(InGzip, AnotherFormsMagicIsWrittenAsGzipDecodesIt)
{
	const InGzipCase &c = GetParam();
	TempDir tmp;
	const std::string image = c.first + pattern(mib, 9);
	write_file(tmp.path("in.gz"), gzip(image));
	const Outcome r = run_tool(tmp.path("in.gz"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(1));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(tmp.path("target")) == image);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InGzip, ::testing::ValuesIn(in_gzip_cases), CaseName());

// ---------------------------------------------------------------------
// The input buffer's edge at a chunk's last byte. In each form the data are
// stored, so each byte of the image lies at an offset of the input that the
// test chooses: the first chunk's last byte lies at the last byte of a fill
// of the decoder's input (shift 0), one byte before it (-1) or the first
// byte of the next fill (+1). The decoders' fills end at 512 + k * 256 KiB;
// zlib reads gzip in fills of 8 KiB.

struct EdgeCase {
	const char *name;
	char form;  // 'x' xz, 'z' zstd, 'g' gzip
	int shift;
};

const EdgeCase edge_cases[] = {
    {"xz_a_byte_before_the_edge", 'x', -1},
    {"xz_at_the_edge", 'x', 0},
    {"xz_a_byte_after_the_edge", 'x', 1},
    {"zstd_a_byte_before_the_edge", 'z', -1},
    {"zstd_at_the_edge", 'z', 0},
    {"zstd_a_byte_after_the_edge", 'z', 1},
    {"gzip_a_byte_before_the_edge", 'g', -1},
    {"gzip_at_the_edge", 'g', 0},
    {"gzip_a_byte_after_the_edge", 'g', 1},
};

class InputEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(InputEdge, AtAChunksLastByteLeavesTheImageWhole)
{
	const EdgeCase &c = GetParam();
	const std::string image = random_bytes(chunk + 300 * 1024, 11);
	const size_t last = chunk - 1;  // the first chunk's last byte
	std::string input;
	size_t where = 0;  // the offset in the input of that byte
	if (c.form == 'x') {
		where = head_size + 40 * input_buffer - 1 +
		    static_cast<size_t>(c.shift + 1) - 1;
		input = stored_xz_aimed(image, where);
	} else if (c.form == 'z') {
		const size_t aim = head_size + 40 * input_buffer - 1 +
		    static_cast<size_t>(c.shift + 1) - 1;
		const size_t before = chunk / (128 * 1024);
		std::vector<size_t> blocks = pieces(chunk, before, 128 * 1024);
		for (size_t n : pieces(image.size() - chunk, 3, 128 * 1024))
			blocks.push_back(n);
		const size_t skip = aim - 6 - 3 * before - last;
		input = stored_zstd(image, blocks, skip);
		where = skip + 6 + 3 * before + last;
	} else {
		const size_t aim =
		    chunk + 8192 - 1 + static_cast<size_t>(c.shift + 1) - 1;
		const size_t before = chunk / 65535 + 1;
		std::vector<size_t> blocks = pieces(chunk, before, 65535);
		for (size_t n : pieces(image.size() - chunk, 5, 65535))
			blocks.push_back(n);
		const size_t name = aim - 11 - 5 * before - last;
		input = stored_gzip(image, blocks, name);
		where = 11 + name + 5 * before + last;
	}
	ASSERT_EQ(input[where], image[last]);
	TempDir tmp;
	write_file(tmp.path("in.img"), input);
	const Outcome r = run_tool(tmp.path("in.img"), tmp.path("target"));
	EXPECT_EQ(r.out, progress(2));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	const std::string target = read_file(tmp.path("target"));
	EXPECT_EQ(target.size(), image.size());
	EXPECT_TRUE(target == image);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InputEdge, ::testing::ValuesIn(edge_cases), CaseName());

// ---------------------------------------------------------------------
// A path as long as Linux takes (PATH_MAX - 1 bytes): each message that
// quotes it quotes it whole.

// A path of exactly length bytes under dir, ending in name, its directories
// made.
std::string long_path(
    const std::string &dir, const std::string &name, size_t length)
{
	std::string path = dir;
	// What is left for "/DIRECTORY" parts before "/NAME".
	size_t left = length - path.size() - 1 - name.size();
	while (left > 0) {
		size_t n = left - 1 < 200 ? left - 1 : 200;
		if (left - 1 - n == 1)
			n--;
		path += "/" + std::string(n, 'd');
		mkdir(path.c_str(), 0755);
		left -= n + 1;
	}
	return path + "/" + name;
}

TEST(LongPath, EveryMessageQuotesItWhole)
{
	SKIP_UNLESS_EMPTY(why_no_tool("xz"));
	TempDir tmp;
	std::string xz = encoded(tmp, "xz -0 -c", pattern(mib));
	struct Message {
		const char *name;
		std::string input;
		std::string err;  // with @ for the path
		int status;
	};
	xz[xz.size() / 2] ^= 0x55;
	// An xz stream whose check is of a type liblzma does not know (2).
	const std::string plain = pattern(1000);
	const std::string unknown_check =
	    stored_xz(plain, {plain.size()}, 12, 2);
	const Message messages[] = {
	    {"in.xz", xz, "imgspill: @: xz: compressed data is corrupt\n", 1},
	    {"in.xz", unknown_check,
		"imgspill: @: xz: integrity check type 2 is not supported, so "
		"the image cannot be verified\n",
		1},
	    {"in.xz", "<html>",
		"Error: \"@\" is a web page, not a disk image: the download "
		"failed.\n",
		251},
	    {"in.zst", "nothing",
		"Error: \"@\" is named as a zstd image but holds none: it is "
		"not a disk image.\n",
		251},
	    {"in.bz2", "BZh9",
		"Error: \"@\" ends inside the first bytes of a bzip2 image: "
		"the download was cut.\n",
		247},
	    {"in.img", "LZIP",
		"Error: \"@\" holds lzip data, not a disk image: unpack it "
		"first.\n",
		251},
	};
	for (const Message &m : messages) {
		SCOPED_TRACE(m.err);
		TempDir under(tmp.dir());
		const std::string path =
		    long_path(under.dir(), m.name, PATH_MAX - 1);
		ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
		write_file(path, m.input);
		const Outcome r = run_tool(path, tmp.path("target"));
		std::string err = m.err;
		err.replace(err.find('@'), 1, path);
		EXPECT_EQ(r.out, m.status == 1 ? progress(0) : "");
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(r.status, m.status);
		EXPECT_EQ(read_file(tmp.path("target")), "");
		unlink(tmp.path("target").c_str());
	}
	// A FIFO through which nothing arrives, after the descriptor line.
	TempDir under(tmp.dir());
	const std::string fifo = long_path(under.dir(), "in.img", PATH_MAX - 1);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	Launch how;
	how.program = "bash";
	how.argv = {"bash", "-c",
	    ": > \"$2\" & exec -a imgspill \"$1\" \"$2\" \"$3\"", "bash",
	    tool_path(), fifo, tmp.path("target")};
	const Outcome r = launch(how);
	EXPECT_EQ(r.out, progress(0));
	EXPECT_EQ(r.err,
	    "Error: no byte arrived through \"" + fifo +
		"\": the program that feeds it failed, or the download "
		"stopped before its first byte.\n");
	EXPECT_EQ(r.status, 247);
	EXPECT_EQ(read_file(tmp.path("target")), "");
}

}  // namespace
