// The verifier's side of signed evidence (the construction is in tav_sign.h and the README).
#include "tavctl_seal.h"

#include <errno.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <fstream>

#include "tav_evidence.h"
#include "tav_sign.h"
#include "tavctl_format.h"

namespace {

// The code of an info cycle's reports.
const uint32_t kInfoCode = 0;

// Two lower-case digits a byte, high half first, so the byte 10 gives "0a".
std::string hex_of(const uint8_t *bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

// The value is tried as key text first and as a file path only when that fails, and of a file only
// the first line counts. An error is set only when both readings fail.
int tavctl_seal_parse_key(const std::string &value, tavctl_seal_check_t *check, std::string *error) {
  if (tav_sign_key_from_text(value.c_str(), check->key) == 0) return 0;
  std::ifstream in(value);
  std::string line;
  if (in && std::getline(in, line) && tav_sign_key_from_text(line.c_str(), check->key) == 0) return 0;
  *error = "--key needs ed25519:<64 hex digits> or a file that holds it";
  return -1;
}

int tavctl_seal_new_challenge(tavctl_seal_check_t *check) {
  uint8_t bytes[TAV_CHALLENGE_MAX_SIZE];
  // Comparing with the full size catches a failure and a short read alike, so a partly filled
  // challenge is not used.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
  // The length is given explicitly because random bytes may include zeros, which would otherwise
  // end the string early.
  check->challenge.assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
  return 0;
}

// Resets everything gathered from a run but keeps the key, and for a job the challenge, so both
// must be set before this. It has to come before the first tavctl_seal_take of a run, since the
// chain and the counts start here.
void tavctl_seal_begin(tavctl_seal_check_t *check, uint32_t code, uint64_t cmd) {
  // An info cycle answers no command: its seal carries no challenge.
  if (code == kInfoCode) check->challenge.clear();
  check->code = code;
  check->cmd = cmd;
  tav_evidence_chain_start(check->chain);
  check->received = 0;
  check->seqs.clear();
  check->unnumbered = 0;
  check->reruns = 0;
  check->sealed = false;
  check->started = false;
  check->seal = Seal_init_zero;
  check->seal_key.clear();
}

// Fed with each message in order of arrival, it builds the chain, the count and the list of places
// that tavctl_seal_judge later holds against the seal. Messages that belong to another kind of run
// are left out, because one extra or absent report changes the chain and the signature would no
// longer verify.
void tavctl_seal_take(tavctl_seal_check_t *check, const Message &m, const uint8_t *payload, size_t length) {
  // The first seal accepted ends the run: later messages can neither extend the chain nor replace
  // that seal.
  if (check->sealed) return;
  const bool info_run = check->code == kInfoCode;
  if (m.which_data == Message_seal_tag) {
    // An info cycle's seal (code 0) may come while the job runs; it is not the job's. An
    // info cycle counts from its first report on.
    if (m.code != check->code || (info_run && !check->started)) return;
    check->sealed = true;
    check->seal = m.data.seal;
    return;
  }
  const bool info_report = m.which_data == Message_dev_inf_tag;
  // The key is noted before the filter below, so device information that arrives during a job
  // still takes part in the key comparison although it stays out of the job's chain.
  if (info_report && m.data.dev_inf.key[0]) check->seal_key = m.data.dev_inf.key;
  // A job's run has no info reports, an info cycle's no job reports.
  if (info_report != info_run) return;
  if (m.seq == 1) check->started = true;
  // Info reports seen before a first one belong to a cycle that was already under way, whose
  // beginning is not here to be chained.
  if (info_run && !check->started) return;
  // A run that failed on the device starts again from its first report: its seal covers
  // the last start only.
  if (m.seq == 1 && check->received > 0) {
    ++check->reruns;
    tav_evidence_chain_start(check->chain);
    check->received = 0;
    check->seqs.clear();
  }
  // Place 0 means the report has no number. It still joins the chain and the list, but one such
  // report is enough to keep the verdict from being ok.
  if (m.seq == 0) ++check->unnumbered;
  check->seqs.push_back(m.seq);
  // The chain runs over the payload bytes as handed in, not over the decoded message, and depends
  // on their order.
  tav_evidence_chain_add(check->chain, payload, length);
  ++check->received;
}

// Works only from what tavctl_seal_begin and tavctl_seal_take left in check. The faults are judged
// separately, so one verdict can carry several; without a seal only the missing seal, another key
// and unnumbered reports can be told.
void tavctl_seal_judge(const tavctl_seal_check_t &check, tavctl_seal_verdict_t *out) {
  *out = tavctl_seal_verdict_t();
  char key_text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(check.key, key_text);
  // Device information that named no key leaves seal_key empty, which is not held against the run.
  out->other_key = !check.seal_key.empty() && check.seal_key != key_text;
  out->unsealed = !check.sealed;
  if (!out->unsealed) {
    const Seal &s = check.seal;
    // A signature of any other size counts as none, and forged then stays false, so the same seal
    // is not reported twice.
    out->unsigned_ = s.signature.size != TAV_SIGNATURE_SIZE;
    // A job answers this command; an info cycle has no command and must have started
    // after the check began (check.cmd is that time), on the device's own clock.
    const bool info_run = check.code == kInfoCode;
    const uint64_t cmd = info_run ? s.cmd : check.cmd;
    // The challenge is compared by size and bytes. For an info cycle tavctl_seal_begin emptied the
    // expected one, so a seal that carries a challenge does not pass there.
    out->replayed = (info_run ? s.cmd < check.cmd : s.cmd != check.cmd) ||
                    std::string(reinterpret_cast<const char *>(s.challenge.bytes), s.challenge.size) != check.challenge;
    // Every place from 1 to the seal's count once, in order.
    std::vector<uint32_t> seen(check.seqs);
    // This must look at the list before it is sorted, as sorting loses the order of arrival. A
    // repeated place counts as reordered too: 1, 2, 2 is caught by the <=.
    for (size_t i = 1; i < seen.size(); ++i) {
      if (seen[i] <= seen[i - 1]) out->reordered = true;
    }
    std::sort(seen.begin(), seen.end());
    // Repeats are removed so that they cannot stand in for absent places. With a count of 4 and
    // places 1, 2, 2, 4, three are present and dropped is 1. Places of 0 or above the count are
    // not counted as present.
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    uint32_t present = 0;
    for (uint32_t seq : seen) present += seq >= 1 && seq <= s.count;
    out->dropped = s.count > present ? s.count - present : 0;
    // The signature over this command's identity and what arrived here.
    const tav_evidence_run_t run = {s.install_id, check.code, cmd,
                                    reinterpret_cast<const uint8_t *>(check.challenge.data()), check.challenge.size(),
                                    check.received};
    uint8_t message[TAV_EVIDENCE_MESSAGE_MAX];
    const size_t length = tav_evidence_message(&run, check.chain, message);
    // A message that could not be built (length 0) counts as forged, so a failure there cannot
    // pass as verified.
    out->forged = !out->unsigned_ &&
                  (length == 0 || crypto_sign_verify_detached(s.signature.bytes, message, length, check.key) != 0);
  }
  out->ok = !out->unsealed && !out->unsigned_ && !out->replayed && out->dropped == 0 && !out->reordered &&
            !out->forged && !out->other_key && check.unnumbered == 0;
}

// Each condition that keeps ok false has its own line here, so the list is empty exactly when the
// verdict is ok. Both arguments must belong together: the flags come from the verdict, but the
// times, counts and keys in the texts are read from check.
std::vector<std::string> tavctl_seal_findings(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check) {
  std::vector<std::string> out;
  if (v.unsealed) out.push_back("unsigned: no seal followed the run's end");
  if (v.unsigned_) out.push_back("unsigned: the seal carries no signature");
  if (v.replayed && check.code == kInfoCode) {
    out.push_back("replayed: the seal is of an info cycle that started at " + std::to_string(check.seal.cmd) +
                  ", before this check");
  } else if (v.replayed) {
    out.push_back("replayed: the seal answers command " + std::to_string(check.seal.cmd) + " with challenge " +
                  hex_of(check.seal.challenge.bytes, check.seal.challenge.size) + ", not this command");
  }
  if (v.dropped) out.push_back("dropped: " + std::to_string(v.dropped) + " of the run's reports did not arrive");
  if (v.reordered) out.push_back("reordered: reports arrived out of their order");
  if (check.unnumbered) out.push_back("unsigned: " + std::to_string(check.unnumbered) + " reports carry no place in the run");
  if (v.forged) out.push_back("forged or altered: the signature does not verify over the reports received");
  if (v.other_key) out.push_back("forged: the device information names another key, " + check.seal_key);
  return out;
}

// The installation and the sealed count are known only from the seal, so both are left out when
// none was taken.
std::string tavctl_seal_verdict_text(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check) {
  char key_text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(check.key, key_text);
  std::string out = std::string("key       ") + key_text + "\n";
  if (check.sealed) out += std::string("signer    installation ") + check.seal.install_id + "\n";
  out += "chain     " + std::to_string(check.received) + " reports";
  if (check.sealed) out += ", sealed as " + std::to_string(check.seal.count);
  out += "\n";
  for (const std::string &f : tavctl_seal_findings(v, check)) out += "finding   " + f + "\n";
  out += v.ok ? "evidence  verified\n" : "evidence  failed\n";
  return out;
}

// The same verdict as one object on one line. Without a seal "installation" is an empty string and
// "sealed" is null, which keeps a missing seal apart from a seal over 0 reports.
std::string tavctl_seal_verdict_json(const tavctl_seal_verdict_t &v, const tavctl_seal_check_t &check) {
  char key_text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(check.key, key_text);
  const std::string installation = check.sealed ? check.seal.install_id : "";
  std::string out = std::string("{\"member\":\"evidence\",\"verified\":") + (v.ok ? "true" : "false") +
                    ",\"key\":\"" + key_text + "\",\"installation\":" +
                    tavctl_json_quote(installation.data(), installation.size()) +
                    ",\"reports\":" + std::to_string(check.received) +
                    ",\"sealed\":" + (check.sealed ? std::to_string(check.seal.count) : "null") + ",\"findings\":[";
  const std::vector<std::string> findings = tavctl_seal_findings(v, check);
  for (size_t i = 0; i < findings.size(); ++i)
    out += (i ? "," : "") + tavctl_json_quote(findings[i].data(), findings[i].size());
  return out + "]}\n";
}

int tavctl_key_from_data(const std::string &data_dir, std::string *text, std::string *error) {
  std::string path = data_dir;
  // "data" and "data/" lead to the same file. An empty directory would mean the file system's
  // root, but main calls the key command only with a directory given.
  if (path.empty() || path.back() != '/') path += '/';
  path += TAVCTL_KEY_FILE;
  uint8_t seed[TAV_SIGN_SEED_SIZE];
  const char *why = "unreadable";
  if (tav_key_file_read(path.c_str(), seed, &why) != 0) {
    *error = "key file " + path + " is " + why;
    return -1;
  }
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    *error = "the crypto library did not start";
    return -1;
  }
  uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE];
  tav_sign_public_of_seed(seed, key);
  sodium_memzero(seed, sizeof seed);
  char out[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(key, out);
  *text = out;
  return 0;
}

// opt keeps a pointer to check, not a copy, so check must outlive the run and tavctl_seal_finish;
// main holds it on its own stack for that. The pointer is set only after both the key and the
// challenge are ready.
int tavctl_seal_prepare(tavctl_options_t *opt, tavctl_seal_check_t *check) {
  std::string error;
  if (tavctl_seal_parse_key(opt->key, check, &error) != 0) {
    fprintf(stderr, "tavctl: %s\n", error.c_str());
    return -1;
  }
  if (tavctl_seal_new_challenge(check) != 0) {
    fprintf(stderr, "tavctl: no random bytes for the challenge: %s\n", strerror(errno));
    return -1;
  }
  opt->seal = check;
  return 0;
}

// Needs opt->seal set, so main calls it only then. It prints the evidence's verdict after the
// job's own output and folds it into the exit status.
int tavctl_seal_finish(const tavctl_options_t *opt, int status) {
  // A verdict status of the baseline's comparison (TAVCTL_EXIT_DIFFERS and its bits), and a
  // job whose reports did not all arrive, still get the evidence's verdict; a job that
  // failed to run does not.
  if (status != TAVCTL_EXIT_OK && status != TAVCTL_EXIT_INCOMPLETE && (status & TAVCTL_EXIT_DIFFERS) == 0)
    return status;
  tavctl_seal_verdict_t verdict;
  tavctl_seal_judge(*opt->seal, &verdict);
  const std::string text = opt->style == TAVCTL_JSON ? tavctl_seal_verdict_json(verdict, *opt->seal)
                                                    : tavctl_seal_verdict_text(verdict, *opt->seal);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  // The forged bit is added to the status rather than replacing it, so a baseline difference still
  // shows beside failed evidence.
  return verdict.ok ? status : status | TAVCTL_EXIT_FORGED;
}

// Only the key text goes to standard output and errors go to standard error, so the output can be
// captured as it is.
int tavctl_key_command(const tavctl_options_t *opt) {
  std::string text, error;
  if (tavctl_key_from_data(opt->data_dir, &text, &error) != 0) {
    fprintf(stderr, "tavctl: %s\n", error.c_str());
    return TAVCTL_EXIT_FAILED;
  }
  printf("%s\n", text.c_str());
  return TAVCTL_EXIT_OK;
}
