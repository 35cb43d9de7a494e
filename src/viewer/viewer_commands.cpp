/*
 * Connects the UI command table to the viewers: a row turns a call's arguments into typed values,
 * has a viewer do the work and answers with JSON, bytes, null or an error. Most rows look the
 * viewer up in the registry and then use its peer connection, data channels, counters or frame
 * slot, while viewer_create and viewer_close hand the id to the registry functions. The rows are
 * coroutines that keep the registry and the viewer in their own frame, so both outlive the awaits.
 * The two send rows share one strand, which keeps the order of the page's calls.
 */
#include "viewer/viewer_commands.h"

#include <fmt/format.h>
#include <boost/asio/strand.hpp>

#include "core/async/runtime.h"
#include "peer/ice_log.h"
#include "peer/ice_policy.h"

namespace kav::viewer {

namespace {

namespace asio = boost::asio;
using app::CommandCall;
using app::Outcome;
using asio::awaitable;

// What every row reads first, in this order: the registry, then "viewerId". Rows read
// their other arguments after these and look the viewer up last, so that a call with
// several faults is answered with the first one in that order.
struct ViewerCall {
  std::shared_ptr<ViewerRegistry> registry;
  std::string id;

  // The awaitable may refer to the registry and the id held here, so this object has to outlive
  // it. The rows await it at once, while their `target` is still in the coroutine frame.
  awaitable<Result<std::shared_ptr<ViewerPeer>>> find() const { return find_viewer(*registry, id); }
};

// Fails with the error of the first argument that cannot be read. It does not check that a viewer
// of that id exists; that is left to find(), which the rows call once their other arguments have
// been read.
Result<ViewerCall> viewer_call(const CommandCall& call) {
  auto registry = call.state<ViewerRegistry>("registry");
  if (!registry) return fail(registry.error());
  auto id = call.text("viewerId");
  if (!id) return fail(id.error());
  return ViewerCall{std::move(*registry), std::move(*id)};
}

Outcome boolean(bool value) {
  return Outcome::json(value ? "true" : "false");
}

// A text holding a NUL is a failed send: the layer refuses what it cannot send whole.
bool send_whole(rtc::DataChannel& channel, std::string_view text) {
  // Reduces the send's result to yes or no; the reason of a failure is dropped here, so the page
  // learns only `false`.
  return channel.send(text).has_value();
}

}  // namespace

// Reads the page's record and puts the same prefix before whatever reason made it unreadable. The
// comparison of `type` is exact, so "Offer" is refused where "offer" passes. "Unspecified" passes
// as well, because it is readable; to_rtc_description refuses it later, with a different error.
Result<PageDescription> read_session_description(const json::Value& value) {
  auto refuse = [](const Error& reason) {
    return fail(fmt::format("invalid struct RTCSessionDescription: {}", reason.long_form()));
  };
  // The numbers given to required_string below are positions in this list: 0 is "type", 1 is
  // "sdp". Reordering the names means changing those numbers too.
  auto reader = json::RecordReader::open(value, {"type", "sdp"});
  if (!reader) return refuse(reader.error());
  auto type = reader->required_string(0);
  if (!type) return refuse(type.error());
  static constexpr std::string_view types[] = {"offer", "pranswer", "answer", "rollback",
                                               "Unspecified"};
  if (std::find(std::begin(types), std::end(types), *type) == std::end(types)) {
    return refuse(Error(fmt::format(
        "unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`, "
        "`Unspecified`",
        *type)));
  }
  auto sdp = reader->required_string(1);
  if (!sdp) return refuse(sdp.error());
  return PageDescription{std::move(*type), std::move(*sdp)};
}

// Covers the five types the reader lets through. The last return is reached by "Unspecified", and
// would also catch a type added to the reader but not here.
Result<rtc::SessionDescription> to_rtc_description(const PageDescription& description) {
  const std::string& type = description.type;
  if (type == "offer") return rtc::SessionDescription{rtc::SdpType::offer, description.sdp};
  if (type == "pranswer") return rtc::SessionDescription{rtc::SdpType::pranswer, description.sdp};
  if (type == "answer") return rtc::SessionDescription{rtc::SdpType::answer, description.sdp};
  if (type == "rollback") {
    if (description.sdp.empty())
      return fail("a rollback without a session description cannot be applied");
    return rtc::SessionDescription{rtc::SdpType::rollback, description.sdp};
  }
  return fail("a session description of type Unspecified cannot be applied");
}

Result<rtc::IceCandidateInit> read_ice_candidate_init(const json::Value& value) {
  auto refuse = [](const Error& reason) {
    return fail(fmt::format("invalid struct RTCIceCandidateInit: {}", reason.long_form()));
  };
  auto reader =
      json::RecordReader::open(value, {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"});
  if (!reader) return refuse(reader.error());
  auto candidate = reader->required_string(0);
  if (!candidate) return refuse(candidate.error());
  auto mid = reader->optional_string(1);
  if (!mid) return refuse(mid.error());
  // Two layers are unpacked here: the Result says whether the value could be read, and the
  // optional inside it whether there was one. Hence `!index` is an error, while an empty `*index`
  // is a candidate without a line index.
  auto index = reader->optional_u64(2);
  if (!index) return refuse(index.error());
  // Read as 64 bits and checked before it is narrowed: 65535 passes, whereas 65536 would become 0
  // in the cast below and name the wrong media line.
  if (*index && **index > 65535) {
    return refuse(Error(fmt::format("sdpMLineIndex {} is out of range for u16", **index)));
  }
  auto fragment = reader->optional_string(3);
  if (!fragment) return refuse(fragment.error());
  // The index starts out empty and is filled in only when the page gave one, so that an absent
  // index stays distinct from index 0.
  rtc::IceCandidateInit init{std::move(*candidate), std::move(*mid), std::nullopt,
                             std::move(*fragment)};
  if (*index) init.sdp_mline_index = static_cast<std::uint16_t>(**index);
  return init;
}

std::string_view candidate_type_text(rtc::CandidateType type) {
  switch (type) {
    case rtc::CandidateType::host:
      return "host";
    case rtc::CandidateType::srflx:
      return "srflx";
    case rtc::CandidateType::prflx:
      return "prflx";
    case rtc::CandidateType::relay:
      return "relay";
    case rtc::CandidateType::unspecified:
      // Leaves the switch for the return below, which also answers a value outside the
      // enumeration. With no default label, a compiler can warn about an enumerator that has no
      // case.
      break;
  }
  return "Unknown candidate type";
}

// Builds the JSON in a fixed key order. The counters are copied before the await, so what arrives
// while the statistics are being gathered is not in them. They are separate atomics, so two of
// them may come from slightly different moments.
awaitable<std::string> viewer_stats_json(ViewerPeer& viewer) {
  const ViewerStats& stats = *viewer.receive_stats;
  const std::uint64_t received = stats.packets_received.load();
  const std::uint64_t bytes = stats.bytes_received.load();
  const std::uint64_t frames = stats.frames_decoded.load();
  const std::int64_t lost = stats.packets_lost.load();
  const std::uint32_t width = stats.width.load();
  const std::uint32_t height = stats.height.load();

  std::optional<std::string> local_type;
  std::optional<std::string> remote_type;
  auto report = co_await viewer.peer_connection->get_stats();
  // A failed statistics request does not fail the command: the counters are still answered, and
  // both candidate types are null.
  if (report) {
    for (const rtc::CandidatePairStats& pair : report->candidate_pairs) {
      // Only the first nominated pair counts. The loop ends there even if one of its candidates is
      // not in the report; that side then stays null.
      if (!pair.nominated) continue;
      if (const auto* local = report->find_candidate(pair.local_candidate_id)) {
        local_type = std::string(candidate_type_text(local->type));
      }
      if (const auto* remote = report->find_candidate(pair.remote_candidate_id)) {
        remote_type = std::string(candidate_type_text(remote->type));
      }
      break;
    }
  }

  json::Writer out;
  out.begin_object();
  out.key("packetsReceived").u64(received);
  // The loss counter is signed and may be below zero, which the cast would turn into a huge
  // number: -2 is reported as 0, 3 as 3.
  out.key("packetsLost").u64(lost > 0 ? static_cast<std::uint64_t>(lost) : 0);
  out.key("bytesReceived").u64(bytes);
  out.key("framesDecoded").u64(frames);
  out.key("width").u64(width);
  out.key("height").u64(height);
  out.key("localCandidateType");
  if (local_type) {
    out.string(*local_type);
  } else {
    out.null();
  }
  out.key("remoteCandidateType");
  if (remote_type) {
    out.string(*remote_type);
  } else {
    out.null();
  }
  out.end_object();
  co_return out.take();
}

// Answers the slot's picture at once if its sequence is not `after`, and otherwise waits for a
// change. The test is for a different sequence, not a higher one. The deadline is fixed on entry,
// so wakes that bring no picture do not lengthen the wait.
awaitable<std::vector<std::uint8_t>> next_viewer_frame(ViewerPeer& viewer, std::uint32_t after) {
  const auto deadline = std::chrono::steady_clock::now() + viewer.settings.next_frame_wait;
  for (;;) {
    // Registered before the slot and the stop flag are looked at. A picture or a stop that came
    // between the look and the wait could otherwise go unnoticed until the deadline.
    auto registration = viewer.frame_slot->notifier.register_waiter();
    // Looked at before the deadline and the stop flag, so a picture that is already there is
    // handed over even when the time is up or the viewer has stopped.
    if (auto frame = viewer.frame_slot->copy_if_not(after)) co_return std::move(*frame);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::vector<std::uint8_t>{};
    if (viewer.stopped->load()) co_return std::vector<std::uint8_t>{};
    // The reason for waking is not looked at: the next round checks the picture, the deadline and
    // the stop flag again, with a new registration.
    co_await registration->wait(deadline - now);
  }
}

void add_viewer_command_rows(app::CommandTable& table, ViewerServices services) {
  // The table keeps the rows after this function has returned, so the create row shares ownership
  // of the services. They are const because several creates may use them at once.
  auto shared = std::make_shared<const ViewerServices>(std::move(services));

  table.add({"viewer_create", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto options =
                   call.record<ViewerCreateOptions>("options", read_viewer_create_options);
               if (!options) co_return app::failure(options);
               auto events = call.channel("onEvent");
               if (!events) co_return app::failure(events);
               // Moving the id out leaves `target->registry` in place, so the registry stays alive
               // until the create has finished. The id must not be read after this.
               const Status created =
                   co_await viewer_create(*target->registry, *shared, std::move(target->id),
                                          std::move(*options), std::move(*events));
               if (!created) co_return app::failure(created);
               co_return Outcome::null();
             }});

  table.add({"viewer_close", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               // No lookup comes first: closing an id that has no viewer answers null as well, so
               // the page may close twice.
               co_await viewer_close(*target->registry, target->id);
               co_return Outcome::null();
             }});

  table.add({"viewer_request_keyframe", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               request_viewer_keyframe(**viewer);
               co_return Outcome::null();
             }});

  table.add({"viewer_next_frame", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto after = call.integer("after");
               if (!after) co_return app::failure(after);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               // `viewer` shares ownership from this frame, so a viewer_close during the wait
               // cannot free the frame slot being waited on.
               co_return Outcome::raw(co_await next_viewer_frame(**viewer, *after));
             }});

  table.add({"viewer_set_remote_description", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto description =
                   call.record<PageDescription>("description", read_session_description);
               if (!description) co_return app::failure(description);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               // Converted only after the lookup, so an unknown viewer is reported before a
               // description that can be read but not applied.
               auto applied = to_rtc_description(*description);
               if (!applied) co_return app::failure(applied);
               const Status set =
                   co_await (*viewer)->peer_connection->set_remote_description(std::move(*applied));
               if (!set) co_return app::failure(set);
               co_return Outcome::null();
             }});

  table.add({"viewer_create_answer", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               rtc::PeerConnection& pc = *(*viewer)->peer_connection;
               auto answer = co_await pc.create_answer();
               if (!answer) co_return app::failure(answer);
               // The answer is applied here as well, so the page has no second command to call. An
               // error at either step goes back to it.
               const Status set = co_await pc.set_local_description(*answer);
               if (!set) co_return app::failure(set);
               // The page gets the description the connection holds after the set; the created
               // answer serves only when the connection reports none.
               const rtc::SessionDescription local = pc.local_description().value_or(*answer);
               json::Writer out;
               out.begin_object();
               out.key("type").string(rtc::to_string(local.type));
               out.key("sdp").string(local.sdp);
               out.end_object();
               co_return Outcome::json(out.take());
             }});

  table.add({"viewer_add_ice_candidate", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto candidate =
                   call.record<rtc::IceCandidateInit>("candidate", read_ice_candidate_init);
               if (!candidate) co_return app::failure(candidate);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               // The host decides the text: one far longer than a candidate line is refused
               // before it is logged or reaches the stack.
               if (!peer::fits_candidate_line(candidate->candidate)) {
                 co_return Outcome::error(
                     fmt::format("ICE candidate refused: its text is longer than {} bytes",
                                 peer::max_candidate_text));
               }
               // Logged before it is added, so that a candidate the stack refuses can still be
               // found in the log.
               peer::log_remote_candidate("viewer", candidate->candidate);
               const Status added =
                   co_await (*viewer)->peer_connection->add_ice_candidate(std::move(*candidate));
               if (!added) co_return app::failure(added);
               co_return Outcome::null();
             }});

  // The page seals its texts with rising sequence numbers, so they must leave in the
  // order it called: both send rows start their tasks on one strand, where each takes its
  // place in the registry's first-in-first-out lock before the next call starts, and
  // sends without suspending once it has the viewer.
  const asio::any_io_executor sends = asio::make_strand(runtime().get_executor());

  table.add({"viewer_send", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto label = call.text("label");
               if (!label) co_return app::failure(label);
               auto data = call.text("data");
               if (!data) co_return app::failure(data);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               auto channel = (*viewer)->data_channels->find(*label);
               // A label without a channel is answered `false`, like a failed send, not as an
               // error.
               if (!channel) co_return boolean(false);
               co_return boolean(send_whole(*channel, *data));
             },
             sends});

  table.add({"viewer_send_many", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto label = call.text("label");
               if (!label) co_return app::failure(label);
               auto data = call.texts("data");
               if (!data) co_return app::failure(data);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               auto channel = (*viewer)->data_channels->find(*label);
               // Checked before the texts, so an empty list tells whether the label is known:
               // `true` when it has a channel, `false` when it has none.
               if (!channel) co_return boolean(false);
               for (const std::string& text : *data) {
                 // Stops at the first text that fails. Those before it have already left and the
                 // answer does not say how many, so `false` does not mean that nothing was sent.
                 if (!send_whole(*channel, text)) co_return boolean(false);
               }
               co_return boolean(true);
             },
             sends});

  table.add({"viewer_stats", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto target = viewer_call(call);
               if (!target) co_return app::failure(target);
               auto viewer = co_await target->find();
               if (!viewer) co_return app::failure(viewer);
               co_return Outcome::json(co_await viewer_stats_json(**viewer));
             }});
}

}  // namespace kav::viewer
