#include "generate.h"

#include <zlib.h>

#include <algorithm>

#include "gz.h"
#include "harness.h"

Generator::Generator(uint64_t seed, Form form)
    : rng_(seed)
    , form_(form)
{
}

std::string Generator::next()
{
	std::string input = whole();
	if (chance(50) && !input.empty())
		input = form_ == Form::archive ? archive_damage(input)
					       : damage(input);
	return input;
}

// Drawn from 64 bits on every target, so that a seed names the same
// inputs everywhere; every bound here is a size, or a number that
// fits one.
size_t Generator::below(uint64_t n)
{
	return static_cast<size_t>(n == 0 ? 0 : rng_() % n);
}

bool Generator::chance(unsigned percent)
{
	return below(100) < percent;
}

size_t Generator::size()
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

std::string Generator::data(size_t n)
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
		static const char *words[] = {"boot ", "root ", "sector ",
		    "partition ", "\n", "0000 ", "ext4 ", "fat32 "};
		std::string s;
		while (s.size() < n)
			s += words[below(8)];
		s.resize(n);
		return s;
	}
	default: {
		std::string s = random_bytes(n, static_cast<unsigned>(rng_()));
		for (size_t i = 0; i < n; i++)
			s[i] = static_cast<char>(s[i] & 0x03);
		return s;
	}
	}
}

// One member holding n bytes.
std::string Generator::member(size_t n)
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
	static const int strategies[] = {
	    Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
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
std::string Generator::cut_at_an_edge(size_t decoded_before)
{
	const uint64_t where = below(3);
	if (where == 0) {
		const std::string m = member(size());
		const size_t short_by = 1 + below(8);
		return m.substr(0, m.size() - std::min(m.size(), short_by));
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

std::string Generator::trailing()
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

std::string Generator::whole()
{
	if (form_ == Form::archive)
		return archive_whole();
	if (form_ != Form::gzip)
		return whole_streams();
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

std::string Generator::damage(std::string s)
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
					at = below(
					    std::min<size_t>(s.size(), 24));
				else if (chance(30))
					at = s.size() - 1 -
					    below(
						std::min<size_t>(s.size(), 8));
				s[at] =
				    static_cast<char>(s[at] ^ (1 << below(8)));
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
			s.erase(
			    at, 1 + below(std::min<size_t>(16, s.size() - at)));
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

// One stream of the form holding n bytes, with the form's options drawn.
std::string Generator::stream(size_t n)
{
	// Large streams are made fast, so that the run stays short: of data
	// that compress well (runs, zeros), at the fastest settings.
	const bool large = n > mib;
	std::string content;
	if (!large)
		content = data(n);
	else if (chance(50))
		content = pattern(n, static_cast<unsigned>(below(256)));
	else
		content = std::string(n, '\0');
	switch (form_) {
	case Form::xz: {
		static const int checks[] = {0, 1, 4, 10};
		const auto preset = static_cast<uint32_t>(large ? 0 : below(7));
		const int check = checks[below(4)];
		// Blocks with their sizes in the header, which the threaded
		// decoder decodes side by side, small enough that a stream
		// holds several.
		static const uint64_t block_sizes[] = {
		    0, 0, 4096, 65536, 1 << 20};
		const uint64_t block_size = block_sizes[below(5)];
		return xz_stream(content, preset, check, block_size);
	}
	case Form::zstd: {
		const int level = large ? 1 : static_cast<int>(1 + below(12));
		const bool checksum = chance(50);
		const bool content_size = chance(70);
		return zstd_frame(content, level, checksum, content_size);
	}
	default: {
		// Blocks of 100 kB make several blocks of a stream of
		// moderate size.
		const int block100k =
		    large ? 1 : static_cast<int>(1 + below(9));
		return bzip2_stream(content, block100k);
	}
	}
}

// A stream cut short where a reader changes state: in its last bytes (the
// xz index and footer, the zstd checksum, the bzip2 end marker), in its
// first (the header), or on, or one byte either side of, the point where
// the decoded bytes fill a 10 MiB chunk of the image or a block of the
// form (decoded_before bytes precede the stream).
std::string Generator::stream_cut_at_an_edge(size_t decoded_before)
{
	const uint64_t where = below(4);
	if (where < 2) {
		const std::string s = stream(size());
		const size_t by = 1 + below(24);
		if (where == 0)
			return s.substr(0, s.size() - std::min(s.size(), by));
		return s.substr(0, std::min(s.size() - 1, by));
	}
	size_t edge = chunk - decoded_before % chunk;
	if (where == 3)
		edge = form_ == Form::zstd ? 128 * 1024
		    : form_ == Form::bzip2 ? 100000 - 19
					   : 4096;
	const size_t extra = below(64 * 1024);
	const std::string s = stream(edge + extra);
	const size_t at = input_for_output(form_, s, edge);
	const size_t side = below(3);
	return s.substr(0, std::min(s.size(), at + side - 1));
}

std::string Generator::after_the_last_stream()
{
	switch (below(8)) {
	case 0:
		return std::string(1 + below(1000), '\0');
	case 1:
		return "junk after the image\n";
	case 2: {
		// Too few bytes to tell from a stream cut short.
		const size_t n = 1 + below(11);
		return random_bytes(n, static_cast<unsigned>(rng_()));
	}
	case 3:
		// Padding: xz takes zeros in fours.
		return std::string(4 * (1 + below(4)), '\0');
	case 4: {
		// The form's magic, or the start of it, and a little of a
		// header.
		const size_t magic = 1 + below(4);
		const size_t more = below(8);
		switch (form_) {
		case Form::xz:
			return std::string("\xfd"
					   "7zXZ\0",
				   2 + magic) +
			    std::string(more, '\0');
		case Form::zstd:
			return std::string("\x28\xb5\x2f\xfd", magic) +
			    std::string(more, '\0');
		default:
			return std::string("BZh9", magic) +
			    std::string(more, '\x31');
		}
	}
	case 5:
		// A skippable frame, whole or cut.
		if (form_ == Form::zstd) {
			const auto variant = static_cast<unsigned>(below(16));
			const std::string f = skippable_frame(
			    variant, std::string(below(64), 's'));
			return chance(70) ? f : f.substr(0, below(f.size()));
		}
		return std::string(1, static_cast<char>(below(256)));
	case 6:
		// Another stream whose header's check value is wrong.
		return stream(below(64)).substr(0, 4) + std::string(8, '\xff');
	default:
		return "";
	}
}

std::string Generator::whole_streams()
{
	const uint64_t r = below(100);
	if (r < 8) {
		// Not compressed (nor any magic of one): must come through
		// unchanged, also where it begins almost as the form does.
		std::string s = data(size());
		if (!s.empty())
			s[0] = 'i';
		if (chance(60))
			s = near_magic() + s;
		return s;
	}
	if (r < 14)
		return r < 12 ? not_a_verifiable_image() : web_page();
	std::string s;
	size_t decoded = 0;
	const uint64_t streams = 1 + below(chance(65) ? 1 : 4);
	for (uint64_t i = 0; i < streams; i++) {
		if (form_ == Form::zstd && chance(15)) {
			const auto variant = static_cast<unsigned>(below(16));
			const size_t n = below(200);
			const auto seed = static_cast<unsigned>(rng_());
			s += skippable_frame(variant, random_bytes(n, seed));
		}
		if (chance(10))
			s += stream(0);
		const size_t n = size();
		s += stream(n);
		decoded += n;
		if (form_ == Form::xz && chance(15))
			s += std::string(4 * below(3), '\0');
	}
	if (chance(12))
		return s + stream_cut_at_an_edge(decoded);
	if (chance(30))
		s += after_the_last_stream();
	return s;
}

// Sets the check ID of the xz stream s (header and footer flags, both CRC32s
// made anew).
static void set_xz_check(std::string &s, unsigned id)
{
	const size_t footer = s.size() - 12;
	s[7] = static_cast<char>(id);
	s[footer + 9] = static_cast<char>(id);
	const auto put_crc = [&s](size_t from, size_t length, size_t to) {
		uLong crc =
		    crc32(0, reinterpret_cast<const Bytef *>(s.data() + from),
			static_cast<uInt>(length));
		for (size_t i = 0; i < 4; i++, crc >>= 8)
			s[to + i] = static_cast<char>(crc & 0xff);
	};
	put_crc(6, 2, 8);
	put_crc(footer + 4, 6, footer);
}

std::string Generator::not_a_verifiable_image()
{
	switch (form_) {
	case Form::xz: {
		// A check of the size of the one drawn that liblzma cannot
		// make (IDs 2 and 3 have 4 bytes, 5 and 6 have 8, 11 and 12
		// have 32), after a good stream or not.
		std::string first = chance(50) ? stream(size()) : "";
		std::string s = stream(size());
		const unsigned drawn = static_cast<unsigned char>(s[7]);
		if (drawn != 0)
			set_xz_check(
			    s, drawn + 1 + static_cast<unsigned>(below(2)));
		return first + s;
	}
	case Form::zstd: {
		// One or two skippable frames, then a refused form's first
		// bytes.
		static const char *const refused[] = {"\x04\x22\x4d\x18",
		    "\x02\x21\x4c\x18", "LZIP", "PK\x03\x04"};
		std::string s;
		for (size_t n = 1 + below(2); n > 0; n--)
			s += skippable_frame(static_cast<unsigned>(below(16)),
			    std::string(below(64), 's'));
		return s + refused[below(4)] + data(size());
	}
	default:
		return web_page();
	}
}

// A web page where an image should be, as a failed download saves it: an
// optional byte-order mark and white space before its first tag.
std::string Generator::web_page()
{
	static const char *const starts[] = {
	    "", "\xef\xbb\xbf", "\r\n", " \t\n", "\xef\xbb\xbf\n"};
	static const char *const tags[] = {
	    "<!DOCTYPE html>", "<!doctype HTML>", "<html>", "<HTML lang=en>"};
	return std::string(starts[below(5)]) + tags[below(4)] +
	    "<title>404</title>\n" + data(below(4096));
}

// The first bytes of the form, with one of them one up or one down (the
// high nibble of a skippable frame's first byte, whose low one is free).
std::string Generator::near_magic()
{
	std::string m;
	switch (form_) {
	case Form::xz:
		m = std::string("\xfd"
				"7zXZ\0",
		    6);
		break;
	case Form::zstd:
		m = chance(50) ? std::string("\x28\xb5\x2f\xfd")
			       : std::string("\x5a\x2a\x4d\x18");
		break;
	default:
		m = chance(50) ? std::string("BZh91AY&SY")
			       : std::string("BZh9\x17\x72\x45\x38\x50\x90");
		break;
	}
	const size_t at = below(m.size());
	int delta = chance(50) ? 1 : -1;
	if (m[0] == '\x5a' && at == 0)
		delta *= 16;
	m[at] = static_cast<char>(m[at] + delta);
	return m;
}

std::vector<std::string> near_magic_inputs()
{
	static const std::string magics[] = {
	    std::string("\xfd"
			"7zXZ\0",
		6),
	    "\x28\xb5\x2f\xfd",
	    "\x5a\x2a\x4d\x18",
	    "BZh91AY&SY",
	    "BZh11AY&SY",
	    "BZh9\x17\x72\x45\x38\x50\x90",
	};
	const std::string plain = "plain bytes after the first ones\n";
	std::vector<std::string> inputs;
	for (const std::string &m : magics)
		for (size_t at = 0; at < m.size(); at++)
			for (const int delta : {1, -1}) {
				std::string s = m;
				const int step = m[0] == '\x5a' && at == 0
				    ? 16 * delta
				    : delta;
				s[at] = static_cast<char>(s[at] + step);
				inputs.push_back(s + plain);
			}
	return inputs;
}
