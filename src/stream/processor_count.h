#pragma once

namespace kav::stream {

// The number of logical processors the operating system reports (0 when it
// reports none; callers treat that as 1).
unsigned logical_processor_count();

}  // namespace kav::stream
