// The check that most tables of inputs share: the tool run on an input from
// a file and from a pipe, each onto a new target.
#ifndef IMGSPILL_TESTS_EXPECT_RUNS_H
#define IMGSPILL_TESTS_EXPECT_RUNS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

// Each run prints the descriptor line and a line per chunk of image, err on
// standard error, ends with status and leaves exactly image on the target.
inline void expect_each_run_writes(const std::string &input,
    const std::string &target, const std::string &image,
    const std::string &err = "", int status = 0)
{
	for (const RunAndTarget &run :
	    run_tool_from_file_and_pipe(input, target)) {
		SCOPED_TRACE(run.input_way);
		EXPECT_EQ(run.outcome.out, progress(chunks_for(image.size())));
		EXPECT_EQ(run.outcome.err, err);
		EXPECT_EQ(run.outcome.status, status);
		EXPECT_EQ(run.target.size(), image.size());
		EXPECT_TRUE(run.target == image);
	}
}

// Two ways a named stream reaches the tool, onto target: a FIFO at fifo
// (made by the caller) that another process writes input into, and
// /dev/stdin on the input file. The first is the FIFO.
inline std::vector<Launch> fifo_and_dev_stdin(const std::string &input,
    const std::string &fifo, const std::string &target)
{
	Launch through_fifo;
	through_fifo.program = "bash";
	through_fifo.argv = {"bash", "-c",
	    "cat -- \"$1\" > \"$2\" & exec -a imgspill \"$3\" \"$2\" \"$4\"",
	    "bash", input, fifo, tool_path(), target};
	Launch stdin_file;
	stdin_file.argv = {"imgspill", "/dev/stdin", target};
	stdin_file.stdin_path = input;
	return {through_fifo, stdin_file};
}

#endif
