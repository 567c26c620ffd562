#include "target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/forms.h"
#include "image/image.h"

[[noreturn]] static void refuse(const char *target_path, bool can_say_why)
{
	if (can_say_why)
		fprintf(stderr, "Error: can't open \"%s\" for writing.\n",
		    target_path);
	exit(status_target_open_failed);
}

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

// The directory that holds the file named by path, and its name there: the
// end of path, with every symbolic link there followed as the kernel follows
// it, each relative link from the directory that holds it (for a
// /dev/disk/by-id/ name of a card that has gone, it dangles into /dev).
// Returns the directory's descriptor, to be closed by the caller where it is
// not AT_FDCWD, or -1 where it cannot be reached. name has room for
// PATH_MAX bytes.
static int holding_directory(const char *path, char *name)
{
	// open() has just taken or refused path, not for ENAMETOOLONG: it fits.
	snprintf(name, PATH_MAX, "%s", path);
	int directory = AT_FDCWD;
	bool found = enter_directory(&directory, name);
	// At most as many links as the kernel itself follows.
	for (int links = 0; found && links < 40; links++) {
		char link[PATH_MAX];
		const ssize_t n =
		    readlinkat(directory, name, link, sizeof link - 1);
		if (n < 0)
			break;  // not a link, or not there: the name itself
		link[n] = '\0';
		memcpy(name, link, static_cast<size_t>(n) + 1);
		found = enter_directory(&directory, name);
	}
	if (found)
		return directory;
	if (directory >= 0)
		close(directory);
	return -1;
}

// Whether the target named by path lies where only devices belong: on the
// file system mounted on /dev, or in /dev itself where /dev is no mount of
// its own (a bare root). A card that was not detected would otherwise be a
// file in memory there, and the flash would seem to succeed. opened is what
// fstat says of the target opened, or nullptr where it is missing and would
// be created. Where there is no /dev, there is nothing to guard.
static bool in_dev(const char *path, const struct stat *opened)
{
	struct stat dev;
	struct stat root;
	if (stat("/dev", &dev) != 0 || stat("/", &root) != 0)
		return false;
	const bool bare_root = same_device(dev, root);
	// The descriptor tells, so no rename since the open can change it.
	if (opened != nullptr && !bare_root)
		return same_device(*opened, dev);

	char name[PATH_MAX];
	const int directory = holding_directory(path, name);
	struct stat parent;
	struct stat named;
	// Where the directory is missing, the create itself fails.
	bool refused =
	    directory != -1 && fstatat(directory, ".", &parent, 0) == 0;
	if (opened == nullptr)
		refused = refused &&
		    (bare_root ? same_file(parent, dev)
			       : same_device(parent, dev));
	else  // in a bare root, the file open must be the one named in /dev
		refused = refused && same_file(parent, dev) &&
		    fstatat(directory, name, &named, 0) == 0 &&
		    same_file(named, *opened);
	if (directory >= 0)
		close(directory);
	return refused;
}

// Whether the regular file open as target begins as an image in any form
// the tool knows does (compressed, an archive, or one it refuses): then the
// operands were given the wrong way round, and writing would destroy the
// image. Its first bytes are read through a second descriptor
// by its name, taken only if it is the same file; a file that cannot be read
// is not judged. The descriptor is closed again, so the input still gets
// the next free one.
static bool holds_compressed_image(const char *path, const struct stat &target)
{
	const int reader = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
	if (reader < 0)
		return false;
	struct stat opened;
	unsigned char head[tar_header_size] = {};
	ssize_t length = -1;
	if (fstat(reader, &opened) == 0 && same_file(opened, target))
		length = pread(reader, head, sizeof head, 0);
	close(reader);
	return length > 0 &&
	    form_named(head, static_cast<size_t>(length)) != nullptr;
}

int open_target(const char *target_path, const char *input_path)
{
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
		// would be made in /dev.
		if (in_dev(target_path, nullptr))
			refuse(target_path, true);
		target = open(target_path, write_flags | O_CREAT, 0666);
	}
	// A closed standard stream hands its descriptor to the target, and
	// the progress lines or messages meant for that stream would then
	// land in the middle of the image. With standard error closed there
	// is nowhere to say so: the message would be written into the target.
	if (target <= STDERR_FILENO)
		refuse(target_path, target != STDERR_FILENO);

	// Nothing has been read or written yet. A target that is the input
	// itself, by the same name or through a link, would be overwritten
	// while it is still being decoded: the image is lost and the run may
	// fill the file system with what it decodes from what it wrote. A
	// target that is the file or pipe behind standard output or error
	// would get the progress lines or messages in the middle of the image.
	// A character device holds no image (a terminal, /dev/null), so
	// standard output or error may share one with the target. The input
	// is looked up by the path that is opened next; if that fails, the
	// input's open reports it.
	struct stat target_file;
	struct stat other_file;
	if (fstat(target, &target_file) != 0)
		refuse(target_path, true);
	const bool holds_data = !S_ISCHR(target_file.st_mode);
	const bool is_input = stat(input_path, &other_file) == 0 &&
	    same_file(other_file, target_file);
	const bool is_stdout = holds_data &&
	    fstat(STDOUT_FILENO, &other_file) == 0 &&
	    same_file(other_file, target_file);
	const bool is_stderr = holds_data &&
	    fstat(STDERR_FILENO, &other_file) == 0 &&
	    same_file(other_file, target_file);
	// Where standard error is the target, the message would be written
	// into the very file that is refused (onto a card's first sector, if
	// it is a device), so the status alone tells.
	if (is_input || is_stdout || is_stderr)
		refuse(target_path, !is_stderr);

	// A regular file is a place for an image only outside /dev, and only
	// if it does not hold a compressed image itself.
	if (S_ISREG(target_file.st_mode) &&
	    (in_dev(target_path, &target_file) ||
		holds_compressed_image(target_path, target_file)))
		refuse(target_path, true);
	return target;
}
