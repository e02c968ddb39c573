// Command intake: validates and decodes a command from the operations centre and arms the
// session's job for the stepping machine. Runs on the main thread.
#include <pb_decode.h>
#include <string.h>

#include "common.h"
#include "tav_core.h"
#include "tav_core_internal.h"

void tav_on_message(tav_session_t *session, const uint8_t *payload, size_t length) {
  if (!_tav_session_valid(session)) {
    tav_log_to_file("Invalid session 0x%lx\n", _tav_ptr_value(session));
    return;
  }
  if (payload == nullptr || length == 0) {
    tav_log_to_file("Invalid message 0x%lx\n", _tav_ptr_value(payload));
    return;
  }
  // While a job exists the stepping machine owns cmd_id; nothing may be written then.
  if (tav_job_load(session) != TAV_JOB_NONE) {
    tav_log_to_file("TAV command is in processing, so a incoming command dropped.\n");
    return;
  }

  // The command gets a record of its own: the session's report belongs to the agent thread.
  Message command;
  memset(&command, 0, sizeof(command));
  pb_istream_t stream = pb_istream_from_buffer(payload, length);
  if (!pb_decode(&stream, Message_fields, &command)) {
    tav_log_to_file("decode failed: %s\n", PB_GET_ERROR(&stream));
    return;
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
      tav_log_to_file("unknown command: %d\n", static_cast<int>(command.which_data));
      return;
  }
  if (type != 0) {
    tav_log_to_file("not support type: %d\n", static_cast<int>(type));
    return;
  }

  tav_log_to_file("ats_cmd - domain: %d\n", static_cast<int>(command.domain));
  tav_log_to_file("ats_cmd - code: %d\n", static_cast<int>(command.code));
  tav_log_to_file("ats_cmd - time_ms: 0x%lx\n", static_cast<unsigned long>(command.time_ms));
  tav_log_to_file("ats_cmd - which_data: %d\n", static_cast<int>(command.which_data));

  session->cmd_id = command.time_ms;
  _seal_take_challenge(session, &command);
  tav_job_store(session, job);
}
