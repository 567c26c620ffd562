// A loop device over a file, attached for as long as this object lives.
#ifndef IMGSPILL_TESTS_LOOP_DEVICE_H
#define IMGSPILL_TESTS_LOOP_DEVICE_H

#include <string>

class LoopDevice {
public:
	// Attaches the first free loop device to backing, with direct I/O if
	// asked; node() is "" if losetup failed.
	explicit LoopDevice(const std::string &backing, bool direct_io = false);
	// Detaches it again.
	~LoopDevice();
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;
	// The device node, e.g. /dev/loop3.
	const std::string &node() const { return node_; }

private:
	std::string node_;
};

#endif
