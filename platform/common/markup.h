// Text placed into HTML or XML as character data or an attribute value:
// the five characters with a meaning in markup become references, so a
// name or message can never add an element or end an attribute.
#ifndef PLATFORM_MARKUP_H
#define PLATFORM_MARKUP_H

#include <string>

inline std::string markup_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

#endif  // PLATFORM_MARKUP_H
