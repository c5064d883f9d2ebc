// The check of a server configuration file's Security setting.
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vela_internal.h"

namespace {

// The next blank-separated word of text from *pos, or false when none.
bool next_word(const char *text, std::size_t *pos, const char **word, std::size_t *length) {
    // The test for the terminator must come before strchr, because strchr also finds the '\0' that
    // ends its set, and the skip would run past the text. *pos moves only on success, and the word
    // points into text without a terminator, so it is valid only with its length.
    std::size_t i = *pos;
    while (text[i] != '\0' && std::strchr(" \t\n\r\f\v", text[i]) != nullptr) ++i;
    if (text[i] == '\0') return false;
    std::size_t start = i;
    while (text[i] != '\0' && std::strchr(" \t\n\r\f\v", text[i]) == nullptr) ++i;
    *word = text + start;
    *length = i - start;
    *pos = i;
    return true;
}

bool word_is(const char *word, std::size_t length, const char *expected) {
    // Without the length test a shorter word would match: "of" equals "off" over its 2 characters.
    return length == std::strlen(expected) && strncasecmp(word, expected, length) == 0;
}

}  // namespace

extern "C" int vela_ns_is_secure(const char *path, int *secure) {
    // Cleared before anything can fail, so every -1 return leaves 0 here.
    if (secure != nullptr) *secure = 0;
    FILE *file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        vela_syslog(LOG_ERR, "File %s is not readable: %s.", path != nullptr ? path : "NULL",
                    std::strerror(path != nullptr ? errno : EINVAL));
        return -1;
    }
    char line[1024];
    for (;;) {
        if (std::fgets(line, sizeof line, file) == nullptr) {
            // fgets returns null both at end of file and on a read error; the stream must be asked
            // before fclose ends it.
            bool failed = std::ferror(file) != 0;
            std::fclose(file);
            if (failed) return -1;
            vela_syslog_debug(9, "Netscape service with config file <%s> is insecure\n", path);
            return 0;
        }
        std::size_t pos = 0;
        const char *first = nullptr, *second = nullptr;
        std::size_t first_length = 0, second_length = 0;
        if (!next_word(line, &pos, &first, &first_length)) continue;
        // A keyword without a value decides nothing, so the search goes on to later lines.
        if (!next_word(line, &pos, &second, &second_length)) continue;
        if (!word_is(first, first_length, "Security")) continue;
        // Only the whole word "off" gives 0; "offline" or "maybe" gives 1.
        int value = word_is(second, second_length, "off") ? 0 : 1;
        if (secure != nullptr) *secure = value;
        if (value == 0) {
            vela_syslog_debug(9, "Netscape service with config file <%s> is insecure\n", path);
        } else {
            vela_syslog_debug(9, "Netscape service with config file <%s> is secure\n", path);
        }
        std::fclose(file);
        return 0;
    }
}
