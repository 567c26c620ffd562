#include "gz.h"

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// One call of deflate or inflate with 64 KiB of room, which appends to out
// what the call wrote there. zlib leaves avail_out at the room it did not
// fill, so the caller may still ask whether the call filled it all.
int call_into(
    int (*call)(z_streamp, int), z_stream &strm, int flush, std::string &out)
{
	unsigned char buf[65536];
	strm.next_out = buf;
	strm.avail_out = sizeof buf;
	const int ret = call(&strm, flush);
	out.append(reinterpret_cast<char *>(buf), sizeof buf - strm.avail_out);
	return ret;
}

// A deflate stream with a gzip wrapper (window bits 15 + 16).
class Deflater {
public:
	Deflater(const GzHeader &header, int level,
	    int strategy = Z_DEFAULT_STRATEGY)
	    : name_(header.name)
	    , comment_(header.comment)
	    , extra_(header.extra)
	{
		if (deflateInit2(&strm_, level, Z_DEFLATED, 15 + 16, 8,
			strategy) != Z_OK)
			throw std::runtime_error("deflateInit2");
		gz_header &head = head_;
		head.text = header.text ? 1 : 0;
		head.os = header.os;
		head.time = header.mtime;
		head.hcrc = header.header_crc ? 1 : 0;
		if (!extra_.empty()) {
			head.extra = reinterpret_cast<Bytef *>(extra_.data());
			head.extra_len = static_cast<uInt>(extra_.size());
		}
		if (!name_.empty())
			head.name = reinterpret_cast<Bytef *>(name_.data());
		if (!comment_.empty())
			head.comment =
			    reinterpret_cast<Bytef *>(comment_.data());
		// zlib keeps a pointer to the header until it writes it, in
		// the first deflate call, so it lives as long as the stream.
		if (deflateSetHeader(&strm_, &head) != Z_OK)
			throw std::runtime_error("deflateSetHeader");
	}
	~Deflater() { deflateEnd(&strm_); }
	Deflater(const Deflater &) = delete;
	Deflater &operator=(const Deflater &) = delete;

	void feed(const std::string &data, int flush)
	{
		strm_.next_in =
		    reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
		strm_.avail_in = static_cast<uInt>(data.size());
		int ret;
		do {
			ret = call_into(deflate, strm_, flush, out_);
			if (ret == Z_STREAM_ERROR)
				throw std::runtime_error("deflate");
		} while (strm_.avail_out == 0 ||
		    (flush == Z_FINISH && ret != Z_STREAM_END));
	}
	std::string &out() { return out_; }

private:
	z_stream strm_{};
	gz_header head_{};
	std::string name_, comment_, extra_;
	std::string out_;
};

}  // namespace

std::string gzip(
    const std::string &data, const GzHeader &header, int level, int strategy)
{
	Deflater d(header, level, strategy);
	d.feed(data, Z_FINISH);
	return d.out();
}

std::string gzip_broken_after(const std::string &prefix)
{
	Deflater d(GzHeader{}, 1);
	// A full flush ends on a byte boundary, so the next byte starts a
	// block header: BFINAL 1, BTYPE 11, which no decoder accepts.
	d.feed(prefix, Z_FULL_FLUSH);
	d.out() += std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8);
	return d.out();
}

std::string stored_member_cut(const std::string &data, size_t keep)
{
	if (data.size() > 0xFFFF || keep > data.size())
		throw std::runtime_error("stored_member_cut: size");
	const auto len = static_cast<unsigned>(data.size());
	const auto nlen = ~len & 0xFFFFu;
	// Header (no flags, Unix), then BFINAL 1 and BTYPE 00: after the
	// padding to the byte boundary, LEN and NLEN, little-endian.
	std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01", 11);
	for (unsigned v : {len & 0xFF, len >> 8, nlen & 0xFF, nlen >> 8})
		member += static_cast<char>(v);
	return member + data.substr(0, keep);
}

std::string rest_of_stored_member(const std::string &data, size_t keep)
{
	std::string rest = data.substr(keep);
	const unsigned long crc =
	    crc32(0L, reinterpret_cast<const Bytef *>(data.data()),
		static_cast<uInt>(data.size()));
	for (unsigned long v : {crc, static_cast<unsigned long>(data.size())})
		for (int shift = 0; shift < 32; shift += 8)
			rest += static_cast<char>((v >> shift) & 0xFF);
	return rest;
}

namespace {

// A gzip decoder (window bits 15 + 16) with a whole member as its input.
class Inflater {
public:
	explicit Inflater(const std::string &member)
	{
		if (inflateInit2(&strm, 15 + 16) != Z_OK)
			throw std::runtime_error("inflateInit2");
		strm.next_in = reinterpret_cast<Bytef *>(
		    const_cast<char *>(member.data()));
		strm.avail_in = static_cast<uInt>(member.size());
	}
	~Inflater() { inflateEnd(&strm); }
	Inflater(const Inflater &) = delete;
	Inflater &operator=(const Inflater &) = delete;
	z_stream strm{};
};

}  // namespace

size_t input_for_output(const std::string &member, size_t out)
{
	Inflater d(member);
	std::string sink(out, '\0');
	d.strm.next_out = reinterpret_cast<Bytef *>(sink.data());
	d.strm.avail_out = static_cast<uInt>(out);
	while (d.strm.avail_out > 0 && inflate(&d.strm, Z_NO_FLUSH) == Z_OK)
		;
	return d.strm.total_in;
}

std::string gunzip_prefix(const std::string &member)
{
	Inflater d(member);
	z_stream &strm = d.strm;
	std::string out;
	int ret;
	do
		ret = call_into(inflate, strm, Z_NO_FLUSH, out);
	while (ret == Z_OK && (strm.avail_in > 0 || strm.avail_out == 0));
	return out;
}

std::string pattern(size_t size, unsigned seed)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i++) {
		// A new value every 64 bytes, and each 4 KiB block different.
		uint64_t block = i >> 12;
		uint64_t run = (i & 0xFFF) >> 6;
		bytes[i] = static_cast<char>(block * 131 + run * 7 + seed);
	}
	return bytes;
}

std::string random_bytes(size_t size, unsigned seed)
{
	std::mt19937_64 gen(seed);
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; i += 8) {
		uint64_t v = gen();
		for (size_t j = 0; j < 8 && i + j < size; j++)
			bytes[i + j] = static_cast<char>(v >> (8 * j));
	}
	return bytes;
}
