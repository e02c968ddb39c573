// Points the daemon's logger at a fresh temporary log directory for the life of one
// object, with logging on, and reads back what was logged.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "temp_dir.h"

class LogCapture {
 public:
  // Sets g_data_log_dir to a new temporary directory (ending in "/") and g_tav_debug to 1;
  // lines the logger held for want of a log directory are forgotten.
  LogCapture();
  // Puts both values back and removes the directory.
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  // Everything logged since construction or the last clear(), as written (overflow
  // files of a day before its day file, days in order).
  std::string text() const;
  // The message of every line: the text after the "[time stamp] " prefix, without the
  // line feed. A message that ended in its own line feed is followed by an empty one.
  std::vector<std::string> messages() const;
  // The messages of the day's evidence files ("tav-log-DATE.first"), which text() and
  // messages() leave out.
  std::vector<std::string> evidence() const;
  // True when one line holds exactly this message. A single final "\n" of the argument
  // is ignored, so messages can be given as the code writes them. Control bytes inside
  // a message are logged escaped ("\\n", "\\r", "\\xNN"), so give them that way.
  bool has(const std::string &message) const;
  // Forgets everything logged so far.
  void clear();
  // The log directory, ending in "/".
  const std::string &dir() const { return dir_.path(); }

 private:
  // The day files and their overflow files, or (evidence) the evidence files.
  std::vector<std::string> log_files(bool evidence) const;
  static std::vector<std::string> messages_of(const std::string &text);

  TempDir dir_;
  std::string saved_log_dir_;
  int32_t saved_debug_;
};
