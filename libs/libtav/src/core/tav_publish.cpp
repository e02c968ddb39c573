// Report publishing: the three publishers fill the header and fixed fields of the session's
// report, keep a job's running sums and log the report; publish_message encodes it and
// hands the bytes to the publish callback.
#include <pb_encode.h>
#include <stdio.h>
#include <string.h>

#include "common.h"
#include "tav_core.h"
#include "tav_core_internal.h"
#include "tav_utils.h"

const char g_tav_version[] = "1.2.3";

static const char k_profile[] = "profile:rtos|vx_nano";
static const char k_device[] = "os:linux,arch:aarch64";
static const char k_sum_prefix[] = "file:";
static const char k_default_firmware[] = "0.0.0";

// The firmware version's characters at most.
#define TAV_FIRMWARE_VERSION_MAX 29

static void fill_header(tav_session_t *session, uint32_t code) {
  session->report.domain = TAV_DOMAIN_REPORT;
  session->report.code = code;
  session->report.time_ms = session->now_ms;
}

// The four header lines every report starts with in the log.
#define LOG_HEADER(kind, report)                                                          \
  do {                                                                                    \
    tav_log_to_file(kind " - domain: %d\n", static_cast<int>((report)->domain));          \
    tav_log_to_file(kind " - code: %d\n", static_cast<int>((report)->code));              \
    tav_log_to_file(kind " - time_ms: 0x%lx\n", static_cast<unsigned long>((report)->time_ms)); \
    tav_log_to_file(kind " - which_data: %d\n", static_cast<int>((report)->which_data));  \
  } while (0)

// The item's path comes from outside the daemon (a file name on the device): escaped in
// place so that the report's string field always decodes and holds no forged separator.
// Every ats_fil path passes here; a well-formed path is unchanged.
template <size_t N>
static void escape_item_path(char (&path)[N]) {
  char escaped[N];
  const size_t len = tav_escape_report_text(path, strnlen(path, N - 1), escaped, N);
  memcpy(path, escaped, len + 1);
}

// Clears the job once its end report is built and before it is sent: the agent may send
// its next command the moment it has that report, and a job still set would drop it as "in
// processing". The report holds its own copy of cmd_id, and the intake writes nothing else
// the encoding reads. Release: the last read of cmd_id happens before the intake may write
// it again.
static void end_job_before_its_end_report(tav_session_t *session) {
  tav_job_store(session, TAV_JOB_NONE);
}

// Writes a digest as 40 hex digits (the field always has room for them).
template <size_t N>
static void write_digest(char (&field)[N], size_t offset, const uint8_t digest[TAV_SHA1_DIGEST_SIZE]) {
  tav_hex2string(field + offset, N - offset, digest, TAV_SHA1_DIGEST_SIZE);
}

// Writes a SHA-256 as 64 digits of the usual hex (the field always has room for them): the
// text other tools print for the same bytes, not the SHA-1 fields' digit table.
template <size_t N>
static void write_digest256(char (&field)[N], size_t offset, const uint8_t digest[TAV_SHA256_DIGEST_SIZE]) {
  static_assert(N >= 2 * TAV_SHA256_DIGEST_SIZE + 1, "a SHA-256 field holds 64 digits");
  tav_plain_hex2string(field + offset, N - offset, digest, TAV_SHA256_DIGEST_SIZE);
}

int tav_hal_firmware_version(const tav_settings_t *settings, char *dst, size_t size) {
  const char *version = settings != nullptr && settings->managed_version[0] != '\0' ? settings->managed_version
                                                                                   : k_default_firmware;
  const size_t len = strnlen(version, TAV_FIRMWARE_VERSION_MAX);
  if (len >= size) {
    tav_log_to_file("short buffer, %d\n", static_cast<int>(len));
    return 0;
  }
  memcpy(dst, version, len);
  dst[len] = '\0';
  return static_cast<int>(len);
}

void publish_info(tav_session_t *session, bool end) {
  if (end) return;  // the end of an info cycle reports nothing
  Message *report = &session->report;
  fill_header(session, TAV_REPORT_CODE_INFO);
  report->which_data = Message_dev_inf_tag;

  DevInf *info = &report->data.dev_inf;
  char *version = info->version;
  int fixed = snprintf(version, sizeof(info->version), "tav:%s,%s,firmware:", g_tav_version,
                       k_profile);
  if (fixed > 0 && static_cast<size_t>(fixed) < sizeof(info->version)) {
    size_t room = sizeof(info->version) - static_cast<size_t>(fixed);
    int written = tav_hal_firmware_version(session->settings, version + fixed, room);
    size_t len = written > 0 ? static_cast<size_t>(written) : 0;
    version[fixed + (len < room ? len : room - 1)] = '\0';
  }
  memcpy(info->device, k_device, sizeof(k_device));
  // A signed cycle names the key its seal is signed with.
  seal_key_text(session, info->key, sizeof(info->key));

  LOG_HEADER("dev_inf", report);
  tav_log_to_file("dev_inf - version: %s\n", info->version);
  tav_log_to_file("dev_inf - device: %s\n", info->device);
  tav_log_to_file("dev_inf - state: %s\n", info->state);
  publish_message(session);
}

void publish_attest(tav_session_t *session, bool end) {
  Message *report = &session->report;
  fill_header(session, TAV_REPORT_CODE_ATTEST);
  const bool with_sha256 = session->with_sha256;
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  uint8_t digest256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->item_ctx, digest, digest256);

  if (!end) {
    AtsFil *item = &report->data.ats_fil;
    report->which_data = Message_ats_fil_tag;
    item->cmd = session->cmd_id;
    escape_item_path(item->path);
    write_digest(item->sum, 0, digest);
    if (with_sha256) write_digest256(item->sum256, 0, digest256);
    tav_digest_fold(&session->sum_ctx, digest, digest256);
    session->total++;

    // One line an item: a job logs thousands of them. The header and command are those of
    // the job's end report, which logs them.
    if (with_sha256) {
      tav_log_to_file("ats_fil - path: %s, sum: %s, sum256: %s, attribute: %s\n", item->path,
                      item->sum, item->sum256, item->attribute);
    } else {
      tav_log_to_file("ats_fil - path: %s, sum: %s, attribute: %s\n", item->path, item->sum,
                      item->attribute);
    }
    publish_message(session);
    // Only now: encoding has used the storage the item context shares with out_buf.
    tav_digest_start(&session->item_ctx, with_sha256);
    return;
  }

  AtsEnd *summary = &report->data.ats_end;
  report->which_data = Message_ats_end_tag;
  summary->cmd = session->cmd_id;
  summary->total = session->total;
  uint8_t sum[TAV_SHA1_DIGEST_SIZE];
  uint8_t sum256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->sum_ctx, sum, sum256);
  memcpy(summary->sum, k_sum_prefix, sizeof(k_sum_prefix) - 1);
  write_digest(summary->sum, sizeof(k_sum_prefix) - 1, sum);
  if (with_sha256) {
    memcpy(summary->sum256, k_sum_prefix, sizeof(k_sum_prefix) - 1);
    write_digest256(summary->sum256, sizeof(k_sum_prefix) - 1, sum256);
  }

  LOG_HEADER("ats_end", report);
  tav_log_at(TAV_LOG_NOTICE, "ats_end - cmd: 0x%lx\n", static_cast<unsigned long>(summary->cmd));
  tav_log_at(TAV_LOG_NOTICE, "ats_end - total: %d\n", static_cast<int>(summary->total));
  tav_log_at(TAV_LOG_NOTICE, "ats_end - sum: %s\n", summary->sum);
  if (with_sha256) tav_log_at(TAV_LOG_NOTICE, "ats_end - sum256: %s\n", summary->sum256);
  end_job_before_its_end_report(session);
  publish_message(session);
}

void publish_measure(tav_session_t *session, bool end) {
  Message *report = &session->report;
  fill_header(session, TAV_REPORT_CODE_MEASURE);
  const bool with_sha256 = session->with_sha256;
  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  uint8_t digest256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->item_ctx, digest, digest256);

  if (!end) {
    // A measure job reports only its result: items just go into the sum.
    tav_digest_fold(&session->sum_ctx, digest, digest256);
    tav_digest_start(&session->item_ctx, with_sha256);
    return;
  }

  MesFil *result = &report->data.mes_fil;
  report->which_data = Message_mes_fil_tag;
  result->cmd = session->cmd_id;
  uint8_t sum[TAV_SHA1_DIGEST_SIZE];
  uint8_t sum256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->sum_ctx, sum, sum256);
  write_digest(result->sum, 0, sum);
  uint8_t mac[TAV_SHA1_DIGEST_SIZE];
  uint8_t mac256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->mac_ctx, mac, mac256);
  write_digest(result->mac, 0, mac);
  if (with_sha256) {
    write_digest256(result->sum256, 0, sum256);
    write_digest256(result->mac256, 0, mac256);
  }

  LOG_HEADER("mes_fil", report);
  tav_log_at(TAV_LOG_NOTICE, "mes_fil - cmd: 0x%lx\n", static_cast<unsigned long>(result->cmd));
  tav_log_at(TAV_LOG_NOTICE, "mes_fil - sum: %s\n", result->sum);
  tav_log_at(TAV_LOG_NOTICE, "mes_fil - mac: %s\n", result->mac);
  if (with_sha256) {
    tav_log_at(TAV_LOG_NOTICE, "mes_fil - sum256: %s\n", result->sum256);
    tav_log_at(TAV_LOG_NOTICE, "mes_fil - mac256: %s\n", result->mac256);
  }
  publish_message(session);

  // The same report becomes the end report; the header stays.
  MesEnd *summary = &report->data.mes_end;
  report->which_data = Message_mes_end_tag;
  summary->cmd = session->cmd_id;
  summary->total = 1;  // a measure job has exactly one result

  LOG_HEADER("mes_end", report);
  tav_log_at(TAV_LOG_NOTICE, "mes_end - cmd: 0x%lx\n", static_cast<unsigned long>(summary->cmd));
  tav_log_at(TAV_LOG_NOTICE, "mes_end - total: %d\n", static_cast<int>(summary->total));
  end_job_before_its_end_report(session);
  publish_message(session);
}

void publish_message(tav_session_t *session) {
  // A signed run numbers its reports, and its chain takes each one that was sent.
  if (session->seal.key != nullptr) session->report.seq = session->seal.count + 1;
  const size_t size = publish_encoded(session);
  if (size != 0) seal_add(session, session->out_buf, size);
}

size_t publish_encoded(tav_session_t *session) {
  if (!session->connected) return 0;

  size_t size = 0;
  if (!pb_get_encoded_size(&size, Message_fields, &session->report)) {
    tav_log_at(TAV_LOG_ERROR, "get encoded size failed\n");
    return 0;
  }
  if (size > sizeof(session->out_buf)) {
    tav_log_to_file("short buffer, %lx\n", static_cast<unsigned long>(size));
    return 0;
  }
  pb_ostream_t stream = pb_ostream_from_buffer(session->out_buf, size);
  if (!pb_encode(&stream, Message_fields, &session->report)) {
    tav_log_at(TAV_LOG_ERROR, "encoding failed: %s\n", PB_GET_ERROR(&stream));
    return 0;
  }
  if (size == 0 || session->publish_cb == nullptr) return 0;
  session->publish_cb(session->up_topic, session->out_buf, static_cast<unsigned long>(size), session->user_data);
  return size;
}
