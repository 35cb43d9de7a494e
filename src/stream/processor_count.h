#pragma once

namespace kav::stream {

// The number of logical processors the operating system reports (0 when it
// reports none; callers treat that as 1). The Linux answer is read once per
// process; a processor brought online later is not counted.
unsigned logical_processor_count();

}  // namespace kav::stream
