#include "rtc/peer_connection.h"

#include <algorithm>

#include <fmt/format.h>

namespace kav::rtc {

const CandidateStats* StatsReport::find_candidate(std::string_view id) const {
  for (const auto& candidate : candidates) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

std::string format_candidate(const Candidate& candidate) {
  return fmt::format("{} {} {}:{}", candidate.protocol, to_string(candidate.type),
                     candidate.address, candidate.port);
}

Status check_message_size(std::size_t size, std::size_t limit) {
  limit = std::min(limit, max_message_size);
  if (size <= limit) return {};
  return fail(fmt::format(
      "a message of {} bytes is larger than the {} bytes a data channel carries", size, limit));
}

Status check_no_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return fail("a text holding a NUL cannot be sent whole on a data channel");
}

std::string_view to_string(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
    case CandidateType::unspecified:
      break;
  }
  return "unspecified";
}

std::string_view to_string(SdpType type) {
  switch (type) {
    case SdpType::offer:
      return "offer";
    case SdpType::pranswer:
      return "pranswer";
    case SdpType::answer:
      return "answer";
    case SdpType::rollback:
      break;
  }
  return "rollback";
}

}  // namespace kav::rtc
