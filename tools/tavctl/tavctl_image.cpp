// Runs the daemon's attestation core in this process over a device image: a session with
// a service table of the image's ROM (the daemon binary's ".text" bytes, mapped from the
// file) and the real file scan rooted at the image, driven by the real command intake and
// stepping machine. Every item text, digest, end sum and MAC is thus made by the code
// that makes them in the daemon; the reports arrive through the publish callback.
#include "tavctl_image.h"

#include <errno.h>
#include <fcntl.h>
#include <pb_decode.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "elf_section.h"
#include "fscan_walk.h"
#include "service_fscan.h"
#include "service_rom.h"
#include "tav_core.h"
#include "tavctl_session.h"

namespace {

const double kProgressPeriodS = 0.2;

struct run_t {
  const tavctl_image_t *image;
  tavctl_attest_expect_t *attest;  // the attest job's results, or null
  // The attest job's items, each as it is made (attest->items stays empty then).
  tavctl_image_item_fn on_item;
  void *on_item_user;
  bool sink_failed;
  tavctl_measure_expect_t *measure;  // the measure job's results, or null
  bool undecodable;
  uint64_t items;
  uint64_t bytes;
  double shown_at;
  bool progress_shown;
};

double monotonic_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void show_progress(run_t *run, bool force) {
  if (!run->image->progress) return;
  const double now = monotonic_seconds();
  if (!force && now - run->shown_at < kProgressPeriodS) return;
  run->shown_at = now;
  fprintf(stderr, "\r\033[K%s: %llu items, %.1f MB", run->image->label, static_cast<unsigned long long>(run->items),
          static_cast<double>(run->bytes) / 1e6);
  fflush(stderr);
  run->progress_shown = true;
}

void clear_progress(run_t *run) {
  if (!run->progress_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  run->progress_shown = false;
}

uint64_t bytes_fed(const tav_digest_t *c) { return tav_digest_bytes(c); }

// A service whose hook calls are counted for the progress line of the job under way (run
// null between jobs): the service's hooks and its own record.
struct counted_t {
  const tav_service_t *service;
  void *self;
  run_t *run;
};

// Counts what one hook call did.
void count_call(run_t *run, int rc, uint64_t fed, const int *status) {
  if (!run) return;
  run->bytes += fed;
  if (rc == 0 && (*status == TAV_HOOK_MORE || *status == TAV_HOOK_LAST)) run->items++;
  show_progress(run, false);
}

int counted_init(void *self) {
  const counted_t *c = static_cast<const counted_t *>(self);
  return c->service->init ? c->service->init(c->self) : 0;
}

int counted_attest(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                   tav_digest_t *item, int *status) {
  const counted_t *c = static_cast<const counted_t *>(self);
  const uint64_t before = bytes_fed(item);
  const int rc = c->service->attest(c->self, path, path_size, attribute, attribute_size, item, status);
  count_call(c->run, rc, bytes_fed(item) - before, status);
  return rc;
}

int counted_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status) {
  const counted_t *c = static_cast<const counted_t *>(self);
  const uint64_t before = bytes_fed(item);
  const int rc = c->service->measure(c->self, item, mac, status);
  count_call(c->run, rc, bytes_fed(item) - before, status);
  return rc;
}

// The ROM service without its init: the region is the image's code, set before each job.
const tav_service_t k_image_rom = {"ROM", nullptr, nullptr, rom_attest, rom_measure};

const tav_service_t k_counted_rom = {"ROM", counted_init, nullptr, counted_attest, counted_measure};
const tav_service_t k_counted_fscan = {"FSCAN", counted_init, nullptr, counted_attest, counted_measure};

// This process's services over the image: the ROM's record and the file scan's (its walk
// rooted at the image for each job), each counted, and the session's table over them.
struct image_services_t {
  rom_cursor_t rom;
  fscan_service_t fscan;
  counted_t counted_rom;
  counted_t counted_fscan;
  tav_service_slot_t table[3];
};

std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

int collect_report(const char *, const uint8_t *data, unsigned long length, void *user_data) {
  run_t *run = static_cast<run_t *>(user_data);
  Message m = Message_init_zero;
  pb_istream_t in = pb_istream_from_buffer(data, length);
  if (!pb_decode(&in, Message_fields, &m)) {
    run->undecodable = true;
    return 0;
  }
  if (m.which_data == Message_ats_fil_tag && run->attest) {
    const AtsFil &f = m.data.ats_fil;
    const tavctl_item_t item =
        tavctl_item_from_report({field_text(f.path, sizeof f.path), field_text(f.attribute, sizeof f.attribute),
                                 field_text(f.sum, sizeof f.sum), field_text(f.sum256, sizeof f.sum256)});
    if (!run->on_item)
      run->attest->items.push_back(item);
    else if (!run->sink_failed && run->on_item(item, run->on_item_user) != 0)
      run->sink_failed = true;
  } else if (m.which_data == Message_ats_end_tag && run->attest) {
    run->attest->total = m.data.ats_end.total;
    run->attest->sum = field_text(m.data.ats_end.sum, sizeof m.data.ats_end.sum);
    run->attest->sum256 = field_text(m.data.ats_end.sum256, sizeof m.data.ats_end.sum256);
  } else if (m.which_data == Message_mes_fil_tag && run->measure) {
    const MesFil &r = m.data.mes_fil;
    *run->measure = {field_text(r.sum, sizeof r.sum), field_text(r.mac, sizeof r.mac),
                     field_text(r.sum256, sizeof r.sum256), field_text(r.mac256, sizeof r.mac256)};
  }
  return 0;
}

// The daemon binary, mapped read-only, and its ".text" section in the mapping.
struct code_map_t {
  void *base;
  size_t size;
  const uint8_t *text;
  uint64_t text_size;
};

int map_code(const std::string &tavd, code_map_t *map, std::string *error) {
  map->base = nullptr;
  const int fd = open(tavd.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the daemon binary " + tavd + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    *error = "the daemon binary " + tavd + " is not a regular file with contents";
    return -1;
  }
  map->size = static_cast<size_t>(st.st_size);
  map->base = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map->base == MAP_FAILED) {
    map->base = nullptr;
    *error = "cannot map the daemon binary " + tavd + ": " + strerror(errno);
    return -1;
  }
  elf_section_t text;
  if (!elf_find_section(static_cast<const uint8_t *>(map->base), map->size, ".text", &text) ||
      text.offset > map->size || text.size > map->size - text.offset) {
    munmap(map->base, map->size);
    map->base = nullptr;
    *error = "the daemon binary " + tavd + " has no readable .text section";
    return -1;
  }
  map->text = static_cast<const uint8_t *>(map->base) + text.offset;
  map->text_size = text.size;
  return 0;
}

image_services_t *image_services(void) {
  static image_services_t *services = [] {
    static image_services_t s;
    memset(&s.rom, 0, sizeof s.rom);
    fscan_service_init(&s.fscan);
    s.counted_rom = {&k_image_rom, &s.rom, nullptr};
    s.counted_fscan = {&service_fscan, &s.fscan, nullptr};
    s.table[0] = {&k_counted_rom, &s.counted_rom};
    s.table[1] = {&k_counted_fscan, &s.counted_fscan};
    s.table[2] = {nullptr, nullptr};
    return &s;
  }();
  return services;
}

// The one session of this process; the services' init hooks run once, at its creation
// (the file scan's on this process's walk).
tav_session_t *image_session(void) {
  static tav_session_t *session = tav_init("tavctl", "image", image_services()->table);
  return session;
}

// Runs one job (ats_cmd or mes_cmd) of the core over the image.
int run_job(const tavctl_image_t *image, pb_size_t command, uint64_t cmd_id, run_t *run, std::string *error) {
  struct stat st;
  if (stat(image->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "the image " + image->root + " is not a directory";
    return -1;
  }
  code_map_t code;
  if (map_code(image->tavd, &code, error) != 0) return -1;
  tav_session_t *session = image_session();
  if (!session) {
    munmap(code.base, code.size);
    *error = "the attestation session cannot be made";
    return -1;
  }

  image_services_t *services = image_services();
  memset(&services->rom, 0, sizeof services->rom);
  services->rom.regions[0].addr = reinterpret_cast<uintptr_t>(code.text);
  services->rom.regions[0].size = code.text_size;
  fscan_root_set(&services->fscan.walk.root, image->root.c_str());
  tav_connection(session, collect_report, run);
  tav_on_connected(session);
  services->counted_rom.run = services->counted_fscan.run = run;
  // The job reads the setting when it starts, as the daemon's jobs do.
  static tav_settings_t settings;
  tav_settings_default(&settings);
  settings.digests = image->digests;
  tav_configure(session, &settings);

  int result = 0;
  const std::string encoded = tavctl_encode_command(command, cmd_id);
  const tav_intake_t taken = tav_on_message(session, reinterpret_cast<const uint8_t *>(encoded.data()), encoded.size());
  if (taken != TAV_INTAKE_TAKEN) {
    *error = "the attestation core did not take the command";
    result = -1;
  }
  // Each call does one step; the job is over when the end publisher has cleared it.
  while (result == 0 && tav_job_load(session) != TAV_JOB_NONE) {
    const int rc = tav_stepping(session, 1);
    if (rc != 0) {
      *error = "the image scan failed (service error " + std::to_string(rc) + ")";
      tav_job_store(session, TAV_JOB_NONE);
      result = -1;
    }
  }
  if (result == 0 && run->sink_failed) {
    *error = "the items could not be written";
    result = -1;
  }
  if (result == 0 && run->undecodable) {
    *error = "the attestation core made a report that does not decode";
    result = -1;
  }
  show_progress(run, true);
  clear_progress(run);

  services->counted_rom.run = services->counted_fscan.run = nullptr;
  tav_configure(session, nullptr);
  tav_on_disconnected(session);
  fscan_root_set(&services->fscan.walk.root, nullptr);
  memset(&services->rom, 0, sizeof services->rom);
  munmap(code.base, code.size);
  return result;
}

run_t new_run(const tavctl_image_t *image) {
  run_t run;
  run.image = image;
  run.attest = nullptr;
  run.on_item = nullptr;
  run.on_item_user = nullptr;
  run.sink_failed = false;
  run.measure = nullptr;
  run.undecodable = false;
  run.items = run.bytes = 0;
  run.shown_at = 0;
  run.progress_shown = false;
  return run;
}

}  // namespace

int tavctl_image_attest(const tavctl_image_t *image, tavctl_attest_expect_t *out, std::string *error) {
  *out = tavctl_attest_expect_t();
  run_t run = new_run(image);
  run.attest = out;
  return run_job(image, Message_ats_cmd_tag, 0, &run, error);
}

int tavctl_image_attest_each(const tavctl_image_t *image, tavctl_image_item_fn on_item, void *user, uint32_t *total,
                             std::string *sum, std::string *sum256, std::string *error) {
  tavctl_attest_expect_t out;
  run_t run = new_run(image);
  run.attest = &out;
  run.on_item = on_item;
  run.on_item_user = user;
  const int rc = run_job(image, Message_ats_cmd_tag, 0, &run, error);
  *total = out.total;
  *sum = out.sum;
  *sum256 = out.sum256;
  return rc;
}

int tavctl_image_measure(const tavctl_image_t *image, uint64_t cmd_id, tavctl_measure_expect_t *out,
                         std::string *error) {
  *out = tavctl_measure_expect_t();
  run_t run = new_run(image);
  run.measure = out;
  const int rc = run_job(image, Message_mes_cmd_tag, cmd_id, &run, error);
  out->items = static_cast<uint32_t>(run.items);
  return rc;
}
