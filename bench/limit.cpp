// The two halves of imgspill's work, measured apart, to give the limit of its
// design: a run can be no faster than decoding the image plus writing the raw
// image the same way, since it does one and then the other.
//
//   bench_limit decompress IMAGE      decodes IMAGE into one 10 MiB buffer,
//                                     again and again, until its end; nothing
//                                     is written. The form is told by the
//                                     first bytes: xz through liblzma with
//                                     the tool's decoder settings, zstd
//                                     through libzstd, a zip or 7z archive's
//                                     one entry through libarchive, read from
//                                     the file in the tool's 256 KiB pieces,
//                                     anything else through gzread (gzip, or
//                                     raw)
//   bench_limit write RAW TARGET      RAW in 10 MiB chunks onto TARGET, opened
//                                     and written as imgspill does, with a
//                                     sync after every chunk
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned chunk_size = 10 * 1024 * 1024;
unsigned char buffer[chunk_size];
// The compressed input of xz and zstd, read as the tool reads it: in pieces
// of this size.
constexpr size_t input_size = 256 * 1024;
unsigned char input[input_size];

[[noreturn]] void fail(const char *what)
{
	perror(what);
	exit(1);
}

int report(long long total)
{
	printf("%lld bytes decompressed\n", total);
	return 0;
}

// The next piece of the compressed input; 0 at its end.
size_t fill(int in, const char *path)
{
	ssize_t n = read(in, input, input_size);
	if (n < 0)
		fail(path);
	return static_cast<size_t>(n);
}

int decompress_gzip(const char *path)
{
	gzFile in = gzopen(path, "rb");
	if (in == nullptr)
		fail(path);
	long long total = 0;
	int n;
	while ((n = gzread(in, buffer, chunk_size)) > 0)
		total += n;
	if (n < 0) {
		fprintf(stderr, "%s\n", gzerror(in, nullptr));
		return 1;
	}
	if (gzclose(in) != Z_OK)
		return 1;
	return report(total);
}

int decompress_xz(int in, const char *path)
{
	// As the tool sets the decoder up: concatenated streams, one thread
	// per online CPU, a quarter of the memory for the threads.
	// Before liblzma 5.4 there is no threaded decoder: one thread, as in
	// the tool.
	lzma_stream stream = LZMA_STREAM_INIT;
#if LZMA_VERSION >= 50040002
	lzma_mt threading{};
	threading.flags = LZMA_CONCATENATED;
	const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
	threading.threads = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
	threading.memlimit_threading = lzma_physmem() / 4;
	threading.memlimit_stop = UINT64_MAX;
	if (lzma_stream_decoder_mt(&stream, &threading) != LZMA_OK)
		fail("lzma_stream_decoder_mt");
#else
	if (lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) !=
	    LZMA_OK)
		fail("lzma_stream_decoder");
#endif
	lzma_action action = LZMA_RUN;
	long long total = 0;
	for (;;) {
		stream.next_out = buffer;
		stream.avail_out = chunk_size;
		lzma_ret code = LZMA_OK;
		while (stream.avail_out > 0 && code == LZMA_OK) {
			if (stream.avail_in == 0 && action == LZMA_RUN) {
				stream.next_in = input;
				stream.avail_in = fill(in, path);
				if (stream.avail_in == 0)
					action = LZMA_FINISH;
			}
			code = lzma_code(&stream, action);
		}
		total += static_cast<long long>(chunk_size - stream.avail_out);
		if (code == LZMA_STREAM_END)
			break;
		if (code != LZMA_OK) {
			fprintf(stderr, "%s: xz: error %d\n", path, code);
			return 1;
		}
	}
	lzma_end(&stream);
	return report(total);
}

int decompress_zstd(int in, const char *path)
{
	ZSTD_DStream *stream = ZSTD_createDStream();
	if (stream == nullptr || ZSTD_isError(ZSTD_initDStream(stream)))
		fail("ZSTD_createDStream");
	ZSTD_inBuffer from = {input, 0, 0};
	long long total = 0;
	bool input_ended = false;
	bool ended = false;
	while (!ended) {
		ZSTD_outBuffer to = {buffer, chunk_size, 0};
		while (to.pos < to.size) {
			if (from.pos == from.size && !input_ended) {
				from.size = fill(in, path);
				from.pos = 0;
				input_ended = from.size == 0;
			}
			// Past the input's end the decoder may still hold
			// decoded bytes: it is asked until it gives none.
			const size_t before = to.pos;
			const size_t result =
			    ZSTD_decompressStream(stream, &to, &from);
			if (ZSTD_isError(result)) {
				fprintf(stderr, "%s: zstd: %s\n", path,
				    ZSTD_getErrorName(result));
				return 1;
			}
			if (input_ended && to.pos == before) {
				ended = true;
				break;
			}
		}
		total += static_cast<long long>(to.pos);
	}
	ZSTD_freeDStream(stream);
	return report(total);
}

// libarchive reads the file itself, seeking where the form wants it (a
// zip's central directory, a 7z's index at the end), and decodes the first
// regular entry into the buffer: what is left of the tool's work with the
// byte source and the choice of the entry taken away.
int decompress_archive(const char *path, bool zip)
{
	struct archive *reader = archive_read_new();
	if (reader == nullptr)
		fail("archive_read_new");
	if (zip)
		archive_read_support_format_zip(reader);
	else
		archive_read_support_format_7zip(reader);
	archive_read_support_filter_none(reader);
	if (archive_read_open_filename(reader, path, input_size) !=
	    ARCHIVE_OK) {
		fprintf(stderr, "%s: %s\n", path, archive_error_string(reader));
		return 1;
	}
	struct archive_entry *entry = nullptr;
	int code;
	while (
	    (code = archive_read_next_header(reader, &entry)) == ARCHIVE_OK &&
	    archive_entry_filetype(entry) != AE_IFREG)
		continue;
	if (code != ARCHIVE_OK) {
		fprintf(stderr, "%s: no entry: %s\n", path,
		    archive_error_string(reader));
		return 1;
	}
	long long total = 0;
	la_ssize_t n;
	while ((n = archive_read_data(reader, buffer, chunk_size)) > 0)
		total += n;
	if (n < 0) {
		fprintf(stderr, "%s: %s\n", path, archive_error_string(reader));
		return 1;
	}
	if (archive_read_free(reader) != ARCHIVE_OK)
		return 1;
	return report(total);
}

int decompress(const char *path)
{
	int in = open(path, O_RDONLY);
	if (in < 0)
		fail(path);
	static const unsigned char xz_magic[] = {0xfd, '7', 'z', 'X', 'Z', 0};
	static const unsigned char zstd_magic[] = {0x28, 0xb5, 0x2f, 0xfd};
	static const unsigned char zip_magic[] = {'P', 'K', 3, 4};
	static const unsigned char sevenz_magic[] = {
	    '7', 'z', 0xbc, 0xaf, 0x27, 0x1c};
	unsigned char head[sizeof xz_magic] = {};
	if (pread(in, head, sizeof head, 0) < 0)
		fail(path);
	int status;
	if (memcmp(head, xz_magic, sizeof xz_magic) == 0)
		status = decompress_xz(in, path);
	else if (memcmp(head, zstd_magic, sizeof zstd_magic) == 0)
		status = decompress_zstd(in, path);
	else if (memcmp(head, zip_magic, sizeof zip_magic) == 0)
		status = decompress_archive(path, true);
	else if (memcmp(head, sevenz_magic, sizeof sevenz_magic) == 0)
		status = decompress_archive(path, false);
	else
		status = decompress_gzip(path);
	close(in);
	return status;
}

int write_raw(const char *raw, const char *target)
{
	int in = open(raw, O_RDONLY);
	if (in < 0)
		fail(raw);
	int out = open(target, O_WRONLY | O_CREAT | O_SYNC, 0666);
	if (out < 0)
		fail(target);
	long long total = 0;
	for (;;) {
		// Fill a whole chunk, as gzread does, so that every write but
		// the last is 10 MiB.
		size_t have = 0;
		while (have < chunk_size) {
			ssize_t n = read(in, buffer + have, chunk_size - have);
			if (n < 0)
				fail(raw);
			if (n == 0)
				break;
			have += static_cast<size_t>(n);
		}
		if (have == 0)
			break;
		if (write(out, buffer, have) != static_cast<ssize_t>(have))
			fail(target);
		sync();
		total += static_cast<long long>(have);
	}
	if (close(out) != 0 || close(in) != 0)
		fail("close");
	printf("%lld bytes written\n", total);
	return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
	if (argc == 3 && strcmp(argv[1], "decompress") == 0)
		return decompress(argv[2]);
	if (argc == 4 && strcmp(argv[1], "write") == 0)
		return write_raw(argv[2], argv[3]);
	fputs("usage: bench_limit decompress IMAGE\n"
	      "       bench_limit write RAW TARGET\n",
	    stderr);
	return 2;
}
