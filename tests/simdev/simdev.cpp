// A simulated storage device for the tests: a FUSE file system with a single
// file, "medium", that stands for the device's whole medium. It keeps two
// images of the medium in its state directory:
//   written  - every byte that a write request carried;
//   durable  - what the device has made durable: data written before an
//              fsync or a flush of the file, or written with O_SYNC or
//              O_DSYNC in the request's flags.
// Every request is logged in state/log with a CLOCK_MONOTONIC time stamp (the
// clock that other processes on the machine read too), after it is applied
// and before it is answered:
//   TIME_NS OP OFFSET SIZE FLAGS RESULT
// where SIZE is what the request asked for and RESULT what it was answered:
// the bytes taken, or a negative errno.
// Faults are chosen on the command line:
//   --eio FROM:TO          writes that touch bytes FROM..TO-1 fail with EIO
//   --enospc-after N       a write that would take the total past N bytes,
//                          and every one after it, fails with ENOSPC
//   --delay-per-mib US     each write takes US microseconds per MiB
//   --vanish-after N       the write that would take the total past N bytes
//                          fails, and the daemon exits at once without
//                          unmounting: the device is gone
//   --close-fails          every flush fails with EIO (after making the
//                          data durable), so close() fails
//   --power-cut-after N    the write that would take the total past N bytes
//                          is held unanswered, and every request after it;
//                          the durable image stays as it was; state/frozen
//                          appears
//   --short-writes         every write takes only the first half of its data
//   --writeback-cache      mount with the kernel's write-back cache
// Usage: imgspill_simdev MOUNTPOINT STATE_DIR SIZE [FAULT...]
// The medium starts as state/initial if that exists, else as zeros.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char *medium_path = "/medium";

struct Config {
	std::string state;
	off_t size = 0;
	off_t eio_from = -1, eio_to = -1;
	off_t enospc_after = -1;
	long delay_per_mib_us = 0;
	off_t vanish_after = -1;
	bool close_fails = false;
	off_t power_cut_after = -1;
	bool short_writes = false;
	bool writeback_cache = false;
};

Config config;
int written_fd = -1;
int durable_fd = -1;
FILE *log_file = nullptr;
off_t total_written = 0;
bool frozen = false;
bool out_of_space = false;
// Written but not yet durable, as offset and length.
std::vector<std::pair<off_t, size_t>> pending;

uint64_t now_ns()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000u +
	    static_cast<uint64_t>(ts.tv_nsec);
}

void log_request(
    const char *op, off_t offset, size_t size, int flags, long result)
{
	fprintf(log_file, "%" PRIu64 " %s %lld %zu %d %ld\n", now_ns(), op,
	    static_cast<long long>(offset), size, flags, result);
	fflush(log_file);
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "imgspill_simdev: %s: %s\n", what, strerror(errno));
	exit(1);
}

void copy_range(int from, int to, off_t offset, size_t length)
{
	std::vector<char> buf(length);
	if (pread(from, buf.data(), length, offset) !=
		static_cast<ssize_t>(length) ||
	    pwrite(to, buf.data(), length, offset) !=
		static_cast<ssize_t>(length))
		die("copying between the images");
}

void make_durable()
{
	if (frozen)
		return;
	for (const auto &[offset, length] : pending)
		copy_range(written_fd, durable_fd, offset, length);
	pending.clear();
}

// A power cut: nothing changes any more, and nothing is answered. The
// daemon waits here until it is killed.
[[noreturn]] void hold_forever(off_t offset, size_t size)
{
	if (!frozen) {
		frozen = true;
		fsync(durable_fd);
		log_request("power-cut", offset, size, 0, 0);
		const std::string marker = config.state + "/frozen";
		const int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);
		if (fd >= 0)
			close(fd);
	}
	for (;;)
		pause();
}

bool crosses(off_t limit, size_t size)
{
	return limit >= 0 && total_written + static_cast<off_t>(size) > limit;
}

int dev_getattr(const char *path, struct stat *st, fuse_file_info *)
{
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
		return 0;
	}
	if (strcmp(path, medium_path) != 0)
		return -ENOENT;
	st->st_mode = S_IFREG | 0666;
	st->st_nlink = 1;
	st->st_size = config.size;
	st->st_blksize = 4096;
	st->st_blocks = config.size / 512;
	return 0;
}

int dev_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
    fuse_file_info *, fuse_readdir_flags)
{
	if (strcmp(path, "/") != 0)
		return -ENOENT;
	fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, medium_path + 1, nullptr, 0,
	    static_cast<fuse_fill_dir_flags>(0));
	return 0;
}

int dev_open(const char *path, fuse_file_info *fi)
{
	if (frozen)
		hold_forever(0, 0);
	if (strcmp(path, medium_path) != 0)
		return -ENOENT;
	log_request("open", 0, 0, fi->flags, 0);
	return 0;
}

int dev_truncate(const char *, off_t, fuse_file_info *)
{
	// A device has the size of its medium.
	return -EPERM;
}

int dev_read(
    const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
	if (frozen)
		hold_forever(offset, size);
	if (offset >= config.size)
		return 0;
	size =
	    std::min<size_t>(size, static_cast<size_t>(config.size - offset));
	const ssize_t n = pread(written_fd, buf, size, offset);
	log_request("read", offset, size, fi->flags, n);
	return n < 0 ? -EIO : static_cast<int>(n);
}

int dev_write(const char *, const char *buf, size_t size, off_t offset,
    fuse_file_info *fi)
{
	if (frozen || crosses(config.power_cut_after, size))
		hold_forever(offset, size);
	if (crosses(config.vanish_after, size)) {
		log_request("vanish", offset, size, fi->flags, -EIO);
		fsync(durable_fd);
		// Gone without a word: the kernel sees the connection end.
		_exit(0);
	}
	if (config.delay_per_mib_us > 0)
		usleep(static_cast<useconds_t>(static_cast<double>(size) *
		    static_cast<double>(config.delay_per_mib_us) / 1048576.0));
	long result = 0;
	const off_t end = offset + static_cast<off_t>(size);
	if (config.eio_from >= 0 && offset < config.eio_to &&
	    end > config.eio_from)
		result = -EIO;
	else if (out_of_space || crosses(config.enospc_after, size)) {
		out_of_space = true;
		result = -ENOSPC;
	} else if (offset >= config.size)
		result = -ENOSPC;
	if (result != 0) {
		log_request("write", offset, size, fi->flags, result);
		return static_cast<int>(result);
	}
	// A medium ends where it ends: a request that runs past it takes what
	// fits.
	size_t take =
	    std::min<size_t>(size, static_cast<size_t>(config.size - offset));
	if (config.short_writes && take > 1)
		take /= 2;
	if (pwrite(written_fd, buf, take, offset) != static_cast<ssize_t>(take))
		die("writing the written image");
	total_written += static_cast<off_t>(take);
	if ((fi->flags & (O_SYNC | O_DSYNC)) != 0) {
		if (pwrite(durable_fd, buf, take, offset) !=
		    static_cast<ssize_t>(take))
			die("writing the durable image");
	} else {
		pending.emplace_back(offset, take);
	}
	log_request("write", offset, size, fi->flags, static_cast<long>(take));
	return static_cast<int>(take);
}

int dev_fsync(const char *, int datasync, fuse_file_info *fi)
{
	if (frozen)
		hold_forever(0, 0);
	make_durable();
	log_request(datasync ? "fdatasync" : "fsync", 0, 0, fi->flags, 0);
	return 0;
}

int dev_flush(const char *, fuse_file_info *fi)
{
	if (frozen)
		hold_forever(0, 0);
	make_durable();
	const int result = config.close_fails ? -EIO : 0;
	log_request("flush", 0, 0, fi->flags, result);
	return result;
}

int dev_release(const char *, fuse_file_info *fi)
{
	log_request("release", 0, 0, fi->flags, 0);
	return 0;
}

void *dev_init(fuse_conn_info *conn, fuse_config *cfg)
{
	cfg->use_ino = 0;
	// Attributes never change; the kernel may keep them.
	cfg->attr_timeout = 3600;
	cfg->entry_timeout = 3600;
	// Requests of up to 1 MiB, where the kernel allows that much.
	conn->max_write = 1 << 20;
	if (config.writeback_cache)
		conn->want |= FUSE_CAP_WRITEBACK_CACHE;
	else
		conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
	return nullptr;
}

off_t number(const char *text)
{
	char *end = nullptr;
	errno = 0;
	const long long v = strtoll(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || v < 0) {
		fprintf(stderr, "imgspill_simdev: not a number: %s\n", text);
		exit(2);
	}
	return static_cast<off_t>(v);
}

int open_image(const std::string &name, const std::string &initial)
{
	const std::string path = config.state + "/" + name;
	const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, config.size) != 0)
		die(path.c_str());
	const int from = open(initial.c_str(), O_RDONLY);
	if (from >= 0) {
		std::vector<char> buf(1 << 20);
		off_t at = 0;
		ssize_t n;
		while (at < config.size &&
		    (n = read(from, buf.data(), buf.size())) > 0) {
			const auto take = std::min<off_t>(n, config.size - at);
			if (pwrite(fd, buf.data(), static_cast<size_t>(take),
				at) != take)
				die(path.c_str());
			at += take;
		}
		close(from);
	}
	return fd;
}

}  // namespace

int main(int argc, char *argv[])
{
	if (argc < 4) {
		fputs("usage: imgspill_simdev MOUNTPOINT STATE_DIR SIZE "
		      "[FAULT...]\n",
		    stderr);
		return 2;
	}
	config.state = argv[2];
	config.size = number(argv[3]);
	for (int i = 4; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&]() -> const char * {
			if (i + 1 >= argc) {
				fprintf(stderr,
				    "imgspill_simdev: %s needs a "
				    "value\n",
				    a.c_str());
				exit(2);
			}
			return argv[++i];
		};
		if (a == "--eio") {
			const std::string range = value();
			const size_t colon = range.find(':');
			config.eio_from =
			    number(range.substr(0, colon).c_str());
			config.eio_to = number(range.substr(colon + 1).c_str());
		} else if (a == "--enospc-after")
			config.enospc_after = number(value());
		else if (a == "--delay-per-mib")
			config.delay_per_mib_us =
			    static_cast<long>(number(value()));
		else if (a == "--vanish-after")
			config.vanish_after = number(value());
		else if (a == "--close-fails")
			config.close_fails = true;
		else if (a == "--power-cut-after")
			config.power_cut_after = number(value());
		else if (a == "--short-writes")
			config.short_writes = true;
		else if (a == "--writeback-cache")
			config.writeback_cache = true;
		else {
			fprintf(stderr, "imgspill_simdev: unknown fault %s\n",
			    a.c_str());
			return 2;
		}
	}
	const std::string initial = config.state + "/initial";
	written_fd = open_image("written", initial);
	durable_fd = open_image("durable", initial);
	log_file = fopen((config.state + "/log").c_str(), "w");
	if (log_file == nullptr)
		die("log");

	fuse_operations ops{};
	ops.getattr = dev_getattr;
	ops.readdir = dev_readdir;
	ops.open = dev_open;
	ops.truncate = dev_truncate;
	ops.read = dev_read;
	ops.write = dev_write;
	ops.fsync = dev_fsync;
	ops.flush = dev_flush;
	ops.release = dev_release;
	ops.init = dev_init;

	// Foreground and single-threaded: requests are applied and logged one
	// at a time, in the order in which they are answered.
	std::string program = argv[0];
	std::string mountpoint = argv[1];
	std::string foreground = "-f";
	std::string single = "-s";
	std::string o = "-o";
	std::string options = "fsname=imgspill-simdev,subtype=imgspill_simdev";
	char *fuse_argv[] = {program.data(), mountpoint.data(),
	    foreground.data(), single.data(), o.data(), options.data(),
	    nullptr};
	return fuse_main(6, fuse_argv, &ops, nullptr);
}
