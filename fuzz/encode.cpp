/*
 * Builds xz, zstd, bzip2 and skippable-frame bytes in memory, and measures how much of such a
 * stream a decoder must take in before a given amount comes out. The three encoders size their
 * output up front, compress in one go and trim the string to what was written; an encoding error
 * becomes a runtime_error. For measuring, Counting wraps the decoders, throws the decoded bytes
 * away and keeps a running total. input_for_output uses two of these in turn, a coarse pass and a
 * fine one, since a decoder cannot step back.
 */
#include "encode.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

std::string xz_stream(
    const std::string &data, uint32_t preset, int check, uint64_t block_size)
{
	lzma_stream s = LZMA_STREAM_INIT;
	lzma_ret started;
	if (block_size == 0) {
		started = lzma_easy_encoder(
		    &s, preset, static_cast<lzma_check>(check));
	} else {
		// One thread: the same blocks, and so the same bytes, on every
		// machine.
		lzma_mt mt{};
		mt.threads = 1;
		mt.block_size = block_size;
		mt.preset = preset;
		mt.check = static_cast<lzma_check>(check);
		started = lzma_stream_encoder_mt(&s, &mt);
	}
	if (started != LZMA_OK)
		throw std::runtime_error("lzma encoder setup failed");
	// The loop below never supplies more room, so the whole stream must fit here: 1000 bytes of
	// data get 1000 + 500 + 4096 = 5596.
	std::string out(data.size() + data.size() / 2 + 4096, '\0');
	s.next_in = reinterpret_cast<const uint8_t *>(data.data());
	s.avail_in = data.size();
	s.next_out = reinterpret_cast<uint8_t *>(&out[0]);
	s.avail_out = out.size();
	lzma_ret ret;
	while ((ret = lzma_code(&s, LZMA_FINISH)) == LZMA_OK) {
		if (s.avail_out == 0)
			throw std::runtime_error("lzma output too large");
	}
	if (ret != LZMA_STREAM_END)
		throw std::runtime_error("lzma encoding failed");
	out.resize(static_cast<size_t>(s.total_out));
	lzma_end(&s);
	return out;
}

std::string zstd_frame(
    const std::string &data, int level, bool checksum, bool content_size)
{
	ZSTD_CCtx *c = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
	ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
	ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
	std::string out(ZSTD_compressBound(data.size()), '\0');
	const size_t n =
	    ZSTD_compress2(c, &out[0], out.size(), data.data(), data.size());
	// Freed before the check so that the throw leaves no context behind; n is a plain number and
	// stays readable.
	ZSTD_freeCCtx(c);
	if (ZSTD_isError(n))
		throw std::runtime_error("zstd encoding failed");
	out.resize(n);
	return out;
}

static std::string little_endian32(uint32_t v)
{
	std::string s(4, '\0');
	for (int i = 0; i < 4; i++)
		s[static_cast<size_t>(i)] =
		    static_cast<char>((v >> (8 * i)) & 0xff);
	return s;
}

std::string skippable_frame(unsigned variant, const std::string &payload)
{
	// The mask keeps the sum within the low four bits: variant 3 gives 0x184d2a53, stored as 53 2a
	// 4d 18, and 16 wraps round to 0.
	return little_endian32(0x184d2a50U + (variant & 15U)) +
	    little_endian32(static_cast<uint32_t>(payload.size())) + payload;
}

std::string bzip2_stream(const std::string &data, int block100k)
{
	// libbz2 asks for 1% more than the input plus 600 bytes; the extra one makes up for the
	// division rounding down.
	std::string out(data.size() + data.size() / 100 + 601, '\0');
	auto length = static_cast<unsigned>(out.size());
	std::string in = data;  // libbz2 takes a char *
	if (BZ2_bzBuffToBuffCompress(&out[0], &length, &in[0],
		static_cast<unsigned>(in.size()), block100k, 0, 0) != BZ_OK)
		throw std::runtime_error("bzip2 encoding failed");
	out.resize(length);
	return out;
}

namespace {

// A decoder of one form fed a piece at a time, counting what it delivers;
// concatenated streams are decoded on as the tool decodes them.
class Counting {
public:
	explicit Counting(Form form)
	    : form_(form)
	    , sink_(1 << 20)
	{
		start();
	}
	~Counting() { finish(); }
	// The decoder states are owned through raw library handles, so a copy would release them
	// twice.
	Counting(const Counting &) = delete;
	Counting &operator=(const Counting &) = delete;

	// Feeds n bytes; returns how many bytes have been delivered in all.
	uint64_t feed(const char *bytes, size_t n)
	{
		// Without input a decoder can make no progress, which liblzma may report as an error and
		// so set broken_.
		if (n == 0)
			return delivered_;
		switch (form_) {
		case Form::xz:
			feed_xz(bytes, n);
			break;
		case Form::zstd:
			feed_zstd(bytes, n);
			break;
		default:
			feed_bzip2(bytes, n);
			break;
		}
		return delivered_;
	}

private:
	Form form_;
	std::vector<char> sink_;
	uint64_t delivered_ = 0;
	// Never cleared once set: later feeds change nothing and return the total reached before the
	// error.
	bool broken_ = false;
	lzma_stream xz_ = LZMA_STREAM_INIT;
	ZSTD_DStream *zstd_ = nullptr;
	bz_stream bz_{};
	bool bz_open_ = false;

	void start()
	{
		if (form_ == Form::xz)
			broken_ = lzma_stream_decoder(&xz_, UINT64_MAX,
				      LZMA_CONCATENATED) != LZMA_OK;
		else if (form_ == Form::zstd)
			zstd_ = ZSTD_createDStream();
	}
	void finish()
	{
		if (form_ == Form::xz)
			lzma_end(&xz_);
		else if (form_ == Form::zstd)
			ZSTD_freeDStream(zstd_);
		else if (bz_open_)
			BZ2_bzDecompressEnd(&bz_);
	}
	void feed_xz(const char *bytes, size_t n)
	{
		xz_.next_in = reinterpret_cast<const uint8_t *>(bytes);
		xz_.avail_in = n;
		while (!broken_) {
			xz_.next_out =
			    reinterpret_cast<uint8_t *>(sink_.data());
			xz_.avail_out = sink_.size();
			// With LZMA_CONCATENATED, LZMA_RUN does not report a stream's end, so one decoder
			// carries on into the next stream.
			const lzma_ret r = lzma_code(&xz_, LZMA_RUN);
			delivered_ += sink_.size() - xz_.avail_out;
			if (r != LZMA_OK) {
				broken_ = true;
				break;
			}
			// A full sink may mean that more decoded bytes are waiting, so used-up input alone
			// does not end the loop.
			if (xz_.avail_out != 0 && xz_.avail_in == 0)
				break;
		}
	}
	void feed_zstd(const char *bytes, size_t n)
	{
		ZSTD_inBuffer in = {bytes, n, 0};
		while (!broken_) {
			ZSTD_outBuffer out = {sink_.data(), sink_.size(), 0};
			const size_t r =
			    ZSTD_decompressStream(zstd_, &out, &in);
			delivered_ += out.pos;
			if (ZSTD_isError(r)) {
				broken_ = true;
				break;
			}
			if (out.pos < out.size && in.pos == in.size)
				break;
		}
	}
	void feed_bzip2(const char *bytes, size_t n)
	{
		bz_.next_in = const_cast<char *>(bytes);
		bz_.avail_in = static_cast<unsigned>(n);
		while (!broken_) {
			if (!bz_open_) {
				// Opened only when bytes are there, so input ending exactly at a stream's end
				// leaves no decoder open.
				if (bz_.avail_in == 0)
					break;
				bz_.bzalloc = nullptr;
				bz_.bzfree = nullptr;
				bz_.opaque = nullptr;
				broken_ =
				    BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK;
				bz_open_ = !broken_;
				continue;
			}
			bz_.next_out = sink_.data();
			bz_.avail_out = static_cast<unsigned>(sink_.size());
			const int r = BZ2_bzDecompress(&bz_);
			delivered_ += sink_.size() - bz_.avail_out;
			if (r == BZ_STREAM_END) {
				BZ2_bzDecompressEnd(&bz_);
				bz_open_ = false;
				// avail_in still counts the bytes after the finished stream; the next pass opens a
				// new decoder on them.
				continue;
			}
			if (r != BZ_OK) {
				broken_ = true;
				break;
			}
			if (bz_.avail_out != 0 && bz_.avail_in == 0)
				break;
		}
	}
};

}  // namespace

size_t input_for_output(Form form, const std::string &stream, size_t out)
{
	// First in pieces, to find the piece in which the count reaches out,
	// then again up to that piece and on from there a byte at a time.
	constexpr size_t piece = 4096;
	size_t before = 0;
	{
		Counting d(form);
		while (before < stream.size()) {
			const size_t n =
			    std::min(piece, stream.size() - before);
			if (d.feed(stream.data() + before, n) >= out)
				break;
			before += n;
		}
	}
	if (before >= stream.size())
		return stream.size();
	Counting d(form);
	uint64_t delivered = d.feed(stream.data(), before);
	size_t at = before;
	// If the target is reached at byte 5000, the coarse pass stops with before at 4096 and this
	// loop feeds 904 single bytes, returning 5000.
	while (delivered < out && at < stream.size())
		delivered = d.feed(stream.data() + at++, 1);
	return at;
}
