// Command intake: validates and decodes a command from the operations centre and arms the
// session's job for the stepping machine; answers at once a command that cannot start and
// takes in the agent's cancel of the job that exists. Runs on the main thread.
#include <pb_decode.h>
#include <pb_encode.h>
#include <string.h>

#include "common.h"
#include "tav_core.h"
#include "tav_core_internal.h"

namespace {

// In the order of tav_intake_t.
const char *const kIntakeNames[] = {"taken",       "busy",        "cancelling",      "no job",          "query",
                                    "no session",  "no payload",  "undecodable",     "unknown command", "unsupported type"};
static_assert(sizeof kIntakeNames / sizeof kIntakeNames[0] == TAV_INTAKE_UNSUPPORTED_TYPE + 1, "every result has its name");

bool decode_command(const uint8_t *payload, size_t length, Message *command, const char **error) {
  memset(command, 0, sizeof *command);
  pb_istream_t stream = pb_istream_from_buffer(payload, length);
  const bool ok = pb_decode(&stream, Message_fields, command);
  *error = PB_GET_ERROR(&stream);
  return ok;
}

// Encodes the answer built in message into reply (when given).
void encode_reply(Message *message, tav_reply_t *reply) {
  if (!reply) return;
  message->domain = 1;
  pb_ostream_t out = pb_ostream_from_buffer(reply->data, sizeof reply->data);
  reply->length = pb_encode(&out, Message_fields, message) ? out.bytes_written : 0;
}

// The job that exists (kind 0: none), its start and its progress, for the sender of
// command cmd (0: a query).
void job_state_reply(const tav_session_t *session, uint32_t job, uint64_t cmd, tav_reply_t *reply) {
  Message message = Message_init_zero;
  message.which_data = Message_job_state_tag;
  JobState &state = message.data.job_state;
  state.cmd = cmd;
  if (job != TAV_JOB_NONE) {
    message.code = job == TAV_JOB_MEASURE ? 2 : 1;
    state.job = session->cmd_id;
    state.kind = job;
    state.since_ms = session->job_taken_ms;
    state.done = __atomic_load_n(&session->job_done, __ATOMIC_RELAXED);
  }
  encode_reply(&message, reply);
}

// A cancel of job cmd (0: whichever exists). With that job in hand the stepping machine
// is asked to end it; otherwise the answer is that there was none.
tav_intake_t take_cancel(tav_session_t *session, uint32_t job, uint64_t cmd, tav_reply_t *reply) {
  if (job != TAV_JOB_NONE && (cmd == 0 || cmd == session->cmd_id)) {
    tav_log_at(TAV_LOG_NOTICE, "cancel of the %s job of command 0x%lx asked for", job == TAV_JOB_MEASURE ? "measure" : "attest",
               static_cast<unsigned long>(session->cmd_id));
    __atomic_store_n(&session->cancel_requested, true, __ATOMIC_RELEASE);
    return TAV_INTAKE_CANCELLING;
  }
  tav_log_at(TAV_LOG_NOTICE, "cancel of command 0x%lx: no such job", static_cast<unsigned long>(cmd));
  Message message = Message_init_zero;
  message.which_data = Message_cancelled_tag;
  encode_reply(&message, reply);
  return TAV_INTAKE_NO_JOB;
}

}  // namespace

const char *tav_intake_str(tav_intake_t result) {
  const size_t i = static_cast<size_t>(result);
  return i < sizeof kIntakeNames / sizeof kIntakeNames[0] ? kIntakeNames[i] : "unknown";
}

void tav_session_end_notice(uint32_t reason, tav_reply_t *notice) {
  Message message = Message_init_zero;
  message.which_data = Message_session_end_tag;
  message.data.session_end.reason = reason;
  encode_reply(&message, notice);
}

tav_intake_t tav_on_message(tav_session_t *session, const uint8_t *payload, size_t length) {
  return tav_take_command(session, payload, length, nullptr);
}

tav_intake_t tav_take_command(tav_session_t *session, const uint8_t *payload, size_t length, tav_reply_t *reply) {
  if (reply) reply->length = 0;
  if (!tav_session_valid(session)) {
    tav_log_to_file("Invalid session 0x%lx\n", tav_ptr_value(session));
    return TAV_INTAKE_NO_SESSION;
  }
  if (payload == nullptr || length == 0) {
    tav_log_to_file("Invalid message 0x%lx\n", tav_ptr_value(payload));
    return TAV_INTAKE_NO_PAYLOAD;
  }
  // The command gets a record of its own: the session's report belongs to the agent thread.
  Message command;
  const char *error = nullptr;
  const bool decoded = decode_command(payload, length, &command, &error);
  if (decoded && command.which_data == Message_cancel_tag)
    return take_cancel(session, tav_job_load(session), command.data.cancel.cmd, reply);
  if (decoded && command.which_data == Message_job_query_tag) {
    const uint32_t job = tav_job_load(session);
    job_state_reply(session, job, 0, reply);
    tav_log_to_file("job state asked: job 0x%lx, kind %u", static_cast<unsigned long>(job ? session->cmd_id : 0), job);
    return TAV_INTAKE_QUERY;
  }

  // While a job exists the stepping machine owns cmd_id; nothing may be written then.
  const uint32_t running = tav_job_load(session);
  if (running != TAV_JOB_NONE) {
    tav_log_at(TAV_LOG_NOTICE, "TAV command is in processing, so a incoming command dropped.\n");
    job_state_reply(session, running, decoded ? command.time_ms : 0, reply);
    return TAV_INTAKE_BUSY;
  }
  if (!decoded) {
    tav_log_at(TAV_LOG_WARNING, "decode failed: %s\n", error);
    return TAV_INTAKE_UNDECODABLE;
  }

  uint32_t job;
  uint32_t type;
  switch (command.which_data) {
    case Message_mes_cmd_tag:
      job = TAV_JOB_MEASURE;
      type = command.data.mes_cmd.type;
      break;
    case Message_ats_cmd_tag:
      job = TAV_JOB_ATTEST;
      type = command.data.ats_cmd.type;
      break;
    default:
      tav_log_at(TAV_LOG_WARNING, "unknown command: %d\n", static_cast<int>(command.which_data));
      return TAV_INTAKE_UNKNOWN_COMMAND;
  }
  if (type != 0) {
    tav_log_at(TAV_LOG_WARNING, "not support type: %d\n", static_cast<int>(type));
    return TAV_INTAKE_UNSUPPORTED_TYPE;
  }

  tav_log_at(TAV_LOG_NOTICE, "ats_cmd - domain: %d\n", static_cast<int>(command.domain));
  tav_log_at(TAV_LOG_NOTICE, "ats_cmd - code: %d\n", static_cast<int>(command.code));
  tav_log_at(TAV_LOG_NOTICE, "ats_cmd - time_ms: 0x%lx\n", static_cast<unsigned long>(command.time_ms));
  tav_log_at(TAV_LOG_NOTICE, "ats_cmd - which_data: %d\n", static_cast<int>(command.which_data));

  session->cmd_id = command.time_ms;
  seal_take_challenge(session, &command);
  session->job_taken_ms = current_time_ms();
  __atomic_store_n(&session->cancel_requested, false, __ATOMIC_RELAXED);
  tav_job_store(session, job);
  return TAV_INTAKE_TAKEN;
}
