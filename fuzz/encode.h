// The forms other than gzip, made with their own projects' encoders
// (liblzma, libzstd, libbz2), and how far into such a stream a decoder must
// read to deliver a given number of bytes.
#ifndef IMGSPILL_FUZZ_ENCODE_H
#define IMGSPILL_FUZZ_ENCODE_H

#include <cstddef>
#include <cstdint>
#include <string>

// archive: zip, 7z and tar archives, bare or compressed, made by the real
// archivers.
enum class Form { gzip, xz, zstd, bzip2, archive };

// One xz stream holding data: preset 0 to 9, check 0 (none), 1 (CRC32),
// 4 (CRC64) or 10 (SHA-256). block_size 0 makes one block without sizes
// in its header, as `xz` without threads does; any other value makes
// blocks of that many bytes with their sizes, as `xz -T` does, which the
// threaded decoder decodes side by side.
std::string xz_stream(
    const std::string &data, uint32_t preset, int check, uint64_t block_size);

// One zstd frame holding data, at level 1 to 19, with or without the
// content checksum and the content size.
std::string zstd_frame(
    const std::string &data, int level, bool checksum, bool content_size);

// A skippable frame: magic 0x184D2A50 + variant (0 to 15), then the
// payload's length and the payload.
std::string skippable_frame(unsigned variant, const std::string &payload);

// One bzip2 stream holding data, in blocks of 100 to 900 kB (block100k 1
// to 9).
std::string bzip2_stream(const std::string &data, int block100k);

// How many leading bytes of stream (one or more streams of form, one after
// another) a decoder takes to deliver its first out bytes; the length of
// stream if it delivers fewer.
size_t input_for_output(Form form, const std::string &stream, size_t out);

#endif
