// The two halves of imgspill's work, measured apart, to give the limit of its
// design: a run can be no faster than decompressing the image plus writing
// the raw image the same way, since it does one and then the other.
//
//   bench_limit decompress IMAGE.gz   gzread into one 10 MiB buffer until the
//                                     end of the stream; nothing is written
//   bench_limit write RAW TARGET      RAW in 10 MiB chunks onto TARGET, opened
//                                     and written as imgspill does, with a
//                                     sync after every chunk
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned chunk_size = 10 * 1024 * 1024;
unsigned char buffer[chunk_size];

[[noreturn]] void fail(const char *what)
{
	perror(what);
	exit(1);
}

int decompress(const char *path)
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
	printf("%lld bytes decompressed\n", total);
	return 0;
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
	fputs("usage: bench_limit decompress IMAGE.gz\n"
	      "       bench_limit write RAW TARGET\n",
	    stderr);
	return 2;
}
