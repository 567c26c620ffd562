// imgspill: writes the decompressed contents of a gzip image onto a file or a
// device, in place, from offset 0.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chunk_loop.h"

// Exit statuses. Failures pass negative values to exit(); a parent sees the
// low eight bits, given in the comments.
constexpr int status_usage = 2;
constexpr int status_target_open_failed = -4;  // 252
constexpr int status_input_open_failed = -3;  // 253
constexpr int status_target_close_failed = -3;  // 253, as for the input open
constexpr int status_input_close_failed = -9;  // 247

// One file system: the same device.
static bool same_device(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev;
}

// One file, whatever names reach it: the same inode on the same device.
static bool same_file(const struct stat &a, const struct stat &b)
{
	return same_device(a, b) && a.st_ino == b.st_ino;
}

// Moves directory (a descriptor, or AT_FDCWD) to the directory that holds
// the last component of name, and name to that component. False if that
// directory cannot be opened: then nothing can be created there either.
static bool enter_directory(int *directory, char *name)
{
	char *last = strrchr(name, '/');
	if (last == nullptr)
		return true;
	const char *up = name;
	if (last == name)
		up = "/";
	*last = '\0';
	const int entered = openat(*directory, up, O_PATH | O_DIRECTORY);
	if (*directory != AT_FDCWD)
		close(*directory);
	*directory = entered;
	memmove(name, last + 1, strlen(last + 1) + 1);
	return entered >= 0;
}

// Whether a new file named by path would be made on the file system mounted
// on /dev, or in /dev itself where /dev is no mount of its own (a bare
// root). The name that counts is the one that open(O_CREAT) would create:
// the end of path, with every symbolic link there followed as the kernel
// follows it, each relative link from the directory that holds it; for a
// /dev/disk/by-id/ name of a card that has gone dangles into /dev. The
// descriptors of the directories on the way are closed again, so the target
// still gets the lowest free one.
static bool creates_in_dev(const char *path)
{
	// open() has just failed with ENOENT, not ENAMETOOLONG: path fits.
	char name[PATH_MAX];
	snprintf(name, sizeof name, "%s", path);
	int directory = AT_FDCWD;
	bool found = enter_directory(&directory, name);
	// At most as many links as the kernel itself follows.
	for (int links = 0; found && links < 40; links++) {
		char link[PATH_MAX];
		const ssize_t n =
		    readlinkat(directory, name, link, sizeof link - 1);
		if (n < 0)
			break;  // not a link, or not there: the name to create
		link[n] = '\0';
		memcpy(name, link, static_cast<size_t>(n) + 1);
		found = enter_directory(&directory, name);
	}

	struct stat parent;
	struct stat dev;
	struct stat root;
	found = found && fstatat(directory, ".", &parent, 0) == 0;
	if (directory != AT_FDCWD)
		close(directory);
	// Where the directory is missing, the create itself fails; where
	// there is no /dev, there is nothing to guard.
	if (!found || stat("/dev", &dev) != 0 || stat("/", &root) != 0)
		return false;
	if (same_device(dev, root))
		return same_file(parent, dev);
	return same_device(parent, dev);
}

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fputs(
		    "Error: Usage: imgspill [.gz file] [where to overwrite]\n",
		    stderr);
		exit(status_usage);
	}
	const char *input_path = argv[1];
	const char *target_path = argv[2];

	// Overwrite in place: no O_TRUNC, so every byte beyond the image
	// stays as it was, and no O_APPEND, so writing starts at offset 0.
	// O_SYNC makes each write return only once its data is on the device.
	// The build asks for 64-bit file offsets, so on a 32-bit target the C
	// library adds O_LARGEFILE here: images of 2 GiB and more are the
	// normal case there too.
	//
	// An existing target is opened first, without O_CREAT. On a block
	// device O_EXCL then claims the device for as long as the descriptor
	// is open: the open fails with EBUSY while the device or one of its
	// partitions is mounted, used as swap, held by a stacked device or
	// claimed by another program, and while the claim is held nothing
	// else can mount or claim it. The claim is taken on the descriptor
	// that is then written, so no renaming in between can change what
	// was checked. On any other file Linux ignores O_EXCL without O_CREAT.
#ifndef IMGSPILL_PLANT_WITHOUT_O_SYNC
	constexpr int write_flags = O_WRONLY | O_SYNC;
#else
	// A fault planted on purpose, only in the test build that proves the
	// device checks catch a tool whose writes are not synchronous.
	constexpr int write_flags = O_WRONLY;
#endif
	int target = open(target_path, write_flags | O_EXCL);
	if (target < 0 && errno == ENOENT) {
		// A missing target is created, 0666 less the umask, unless it
		// would be made in /dev: there the name of a card that was not
		// detected would become a file in memory, and the flash would
		// seem to succeed.
		if (creates_in_dev(target_path)) {
			fprintf(stderr,
			    "Error: can't open \"%s\" for writing.\n",
			    target_path);
			exit(status_target_open_failed);
		}
		target = open(target_path, write_flags | O_CREAT, 0666);
	}
	if (target <= STDERR_FILENO) {
		// A closed standard stream hands its descriptor to the target,
		// and the progress lines or messages meant for that stream
		// would then land in the middle of the image. Refuse such a
		// target. With standard error closed there is nowhere to say
		// so: the message would be written into the target.
		if (target != STDERR_FILENO)
			fprintf(stderr,
			    "Error: can't open \"%s\" for writing.\n",
			    target_path);
		exit(status_target_open_failed);
	}

	// Nothing has been read or written yet. A target that is the input
	// itself, by the same name or through a link, would be overwritten
	// while it is still being decoded: the image is lost and the run may
	// fill the file system with what it decodes from what it wrote. A
	// target that is the file or pipe behind standard output or error
	// would get the progress lines or messages in the middle of the image.
	// Refuse both. A character device holds no image (a terminal,
	// /dev/null), so standard output or error may share one with the
	// target. The input is looked up by the path that gzopen opens next;
	// if that fails, gzopen reports it.
	struct stat target_file;
	struct stat other_file;
	if (fstat(target, &target_file) != 0) {
		fprintf(stderr, "Error: can't open \"%s\" for writing.\n",
		    target_path);
		exit(status_target_open_failed);
	}
	const bool holds_data = !S_ISCHR(target_file.st_mode);
	const bool is_input = stat(input_path, &other_file) == 0 &&
	    same_file(other_file, target_file);
	const bool is_stdout = holds_data &&
	    fstat(STDOUT_FILENO, &other_file) == 0 &&
	    same_file(other_file, target_file);
	const bool is_stderr = holds_data &&
	    fstat(STDERR_FILENO, &other_file) == 0 &&
	    same_file(other_file, target_file);
	if (is_input || is_stdout || is_stderr) {
		// Where standard error is the target, the message would be
		// written into the very file that is refused (onto a card's
		// first sector, if it is a device), so the status alone tells,
		// as for a target on descriptor 2 above.
		if (!is_stderr)
			fprintf(stderr,
			    "Error: can't open \"%s\" for writing.\n",
			    target_path);
		exit(status_target_open_failed);
	}

	// Mode "rb" reads gzip members one after another as one stream and
	// passes input without the gzip magic bytes through unchanged.
	gzFile input = gzopen(input_path, "rb");
	if (input == nullptr) {
		fprintf(stderr, "%s: can't gzopen %s\n", argv[0], input_path);
		exit(status_input_open_failed);
	}

	printf("Writing to %d\n", target);
	copy_chunks(target, input);

	if (close(target) != 0) {
		fputs("failed fclose", stderr);
		exit(status_target_close_failed);
	}
	// gzclose frees everything behind the handle whatever it returns. It
	// reports Z_BUF_ERROR for an input cut short inside a member (all that
	// could be decompressed is on the target by now) and Z_ERRNO when
	// closing the input's descriptor failed.
	if (gzclose(input) != Z_OK) {
		fputs("failed gzclose", stderr);
		exit(status_input_close_failed);
	}
	return 0;
}
