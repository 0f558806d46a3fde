// Whole-file writes that the main loop hands off instead of waiting for: a write that syncs a file
// and its folder takes milliseconds, and a script that saves every tick would stall the world with
// it. One thread, HandleFileWriteThread, writes each file atomically (temporary copy and rename, as
// WriteFileAtomically does); while a write of a file waits, a newer one replaces it, so only the
// latest content of each file is written however often it was saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo
{
// Queues the content for path (mode for a new file). failure is the Error line logged when the
// write fails, followed by the reason.
void QueueFileWrite(const std::string& path, std::string content, unsigned mode, std::string failure);
// The same, with the content given as pieces that the writer's thread joins in order: a caller that
// keeps its file as parts (one per entry) hands them over without building the whole text itself.
// The pieces must not change once queued.
void QueueFileWrite(const std::string& path, std::vector<std::shared_ptr<const std::string>> pieces, unsigned mode,
                    std::string failure);
// Waits until nothing is queued or being written for path (for every file when path is empty), at
// most timeout. False when something was still pending when the time ran out.
bool WaitForFileWrites(const std::string& path = {},
                       std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
// Writes what is queued, then ends the thread (logging "Waiting HandleFileWriteThread to stop..." and
// "Stopped HandleFileWriteThread..." when it ran). A later QueueFileWrite starts it again.
void StopFileWriter();
// How many writes the thread has finished since the process started (failed ones included): what
// coalescing saved shows in it.
std::uint64_t FileWritesDone();
// The crash path: writes what is queued from the calling thread with plain system calls, without
// waiting for a lock the crashed thread may hold (then nothing is written).
void WriteQueuedFilesAfterCrash() noexcept;
} // namespace kelvo
