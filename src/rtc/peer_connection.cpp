#include "rtc/peer_connection.h"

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
