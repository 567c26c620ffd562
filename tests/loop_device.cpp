/*
 * Runs losetup through the shell and keeps the node it prints for detaching.
 */
#include "loop_device.h"

#include "harness.h"

LoopDevice::LoopDevice(const std::string &backing, bool direct_io)
{
	bool ok = false;
	node_ = shell(std::string("losetup --find --show ") +
		(direct_io ? "--direct-io=on " : "") + "'" + backing + "'",
	    &ok);
	// An empty node keeps the destructor from running losetup.
	if (!ok)
		node_.clear();
}

LoopDevice::~LoopDevice()
{
	if (!node_.empty())
		shell("losetup -d '" + node_ + "'");
}
