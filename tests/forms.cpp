#include "forms.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

std::string image_like(size_t size, unsigned seed)
{
	std::string bytes(size, '\0');
	uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
	for (size_t i = 0; i < size; i++) {
		const size_t piece = i >> 16;
		switch ((piece * 7 + seed) % 4) {
		case 0:  // zeros, as in free space
			break;
		case 1:  // a table of small records
			bytes[i] = static_cast<char>((i % 61) * 3 + piece);
			break;
		case 2:  // text-like runs
			bytes[i] = static_cast<char>(
			    'a' + static_cast<char>((i / 7 + piece) % 26));
			break;
		default:  // compressed or encrypted data
			state ^= state << 13;
			state ^= state >> 7;
			state ^= state << 17;
			bytes[i] = static_cast<char>(state >> 24);
		}
	}
	return bytes;
}

static uint32_t little_endian32(const std::string &bytes, size_t at)
{
	uint32_t value = 0;
	for (size_t i = 0; i < 4; i++)
		value |= static_cast<uint32_t>(
			     static_cast<unsigned char>(bytes.at(at + i)))
		    << (8 * i);
	return value;
}

static std::string as_little_endian(uint64_t value, size_t length)
{
	std::string bytes;
	for (size_t i = 0; i < length; i++)
		bytes += static_cast<char>((value >> (8 * i)) & 0xff);
	return bytes;
}

size_t xz_index_size(const std::string &stream)
{
	if (stream.size() < xz_header_size + xz_footer_size)
		throw std::runtime_error("too short for an xz stream");
	// The footer: CRC32, Backward Size, flags, magic "YZ". Backward
	// Size is the index's size in 4-byte units, less one.
	const size_t footer = stream.size() - xz_footer_size;
	return (static_cast<size_t>(little_endian32(stream, footer + 4)) + 1) *
	    4;
}

// Writes the CRC32 of length bytes of s at from into s at to.
static void put_crc32(std::string &s, size_t from, size_t length, size_t to)
{
	const uLong crc =
	    crc32(0, reinterpret_cast<const Bytef *>(s.data() + from),
		static_cast<uInt>(length));
	s.replace(to, 4, as_little_endian(crc, 4));
}

std::string xz_with_check(std::string stream, unsigned id)
{
	xz_index_size(stream);  // throws for too short a stream
	// The header: magic (6), flags (2), CRC32 of the flags. The footer:
	// CRC32 of what follows it, Backward Size (4), flags (2), "YZ".
	const size_t footer = stream.size() - xz_footer_size;
	stream[7] = static_cast<char>(id);
	stream[footer + 9] = static_cast<char>(id);
	put_crc32(stream, 6, 2, 8);
	put_crc32(stream, footer + 4, 6, footer);
	return stream;
}

size_t zstd_frame_header_size(const std::string &frame)
{
	const auto descriptor = static_cast<unsigned char>(frame.at(4));
	const bool single_segment = (descriptor & 0x20) != 0;
	static const size_t dictionary_id_sizes[] = {0, 1, 2, 4};
	static const size_t content_size_sizes[] = {0, 2, 4, 8};
	size_t content_size = content_size_sizes[descriptor >> 6];
	if (content_size == 0 && single_segment)
		content_size = 1;
	return 4 + 1 + (single_segment ? 0 : 1) +
	    dictionary_id_sizes[descriptor & 3] + content_size;
}

std::string zstd_skippable_frame(unsigned nibble, const std::string &payload)
{
	return as_little_endian(0x184d2a50u + (nibble & 0xf), 4) +
	    as_little_endian(payload.size(), 4) + payload;
}

std::string empty_7z_archive()
{
	// Signature, version 0.4, start header CRC, then the start header:
	// next header offset, size (both 0) and CRC (0, of no bytes).
	const std::string start_header(20, '\0');
	const uLong crc =
	    crc32(0, reinterpret_cast<const Bytef *>(start_header.data()),
		static_cast<uInt>(start_header.size()));
	return std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) +
	    as_little_endian(crc, 4) + start_header;
}
