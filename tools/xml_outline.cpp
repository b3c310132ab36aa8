#include "tools/xml_outline.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

enum TOKEN_KIND { TOKEN_START, TOKEN_END, TOKEN_EMPTY, TOKEN_TEXT, TOKEN_DONE };

struct TOKEN {
    TOKEN_KIND kind = TOKEN_DONE;
    std::string name;  // tag name, or trimmed text
    // Byte offsets into the document, with end one past the last byte. A TOKEN_DONE token leaves
    // end at 0.
    size_t begin = 0;
    size_t end = 0;
};

// The white space of isspace in the C locale, as a table: a look-up, not six comparisons.
struct SPACES {
    bool space[256] = {};
    constexpr SPACES() {
        for (char c : {' ', '\t', '\n', '\r', '\v', '\f'})
            space[static_cast<unsigned char>(c)] = true;
    }
};
constexpr SPACES SPACE;

bool is_space(char c) {
    return SPACE.space[static_cast<unsigned char>(c)];
}

// Narrows [first, last) of `text` to leave out the white space at either end.
void trim(const std::string& text, size_t& first, size_t& last) {
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;
}

// The bytes [first, last) of `text` without the white space at either end.
std::string trimmed(const std::string& text, size_t first, size_t last) {
    trim(text, first, last);
    return text.substr(first, last - first);
}

class LEXER {
  public:
    explicit LEXER(const std::string& document) : doc_(document) {
        for (size_t i = doc_.find('\n'); i != std::string::npos; i = doc_.find('\n', i + 1))
            newlines_.push_back(i);
    }

    int line_at(size_t pos) const {
        return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) -
                                    newlines_.begin());
    }

    // The next tag or text; TOKEN_DONE at the end or where the document cannot be read on.
    TOKEN next() {
        for (;;) {
            while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
            TOKEN token;
            token.begin = pos_;
            if (pos_ >= doc_.size())
                return token;
            if (doc_[pos_] != '<') {
                size_t lt = doc_.find('<', pos_);
                if (lt == std::string::npos)
                    lt = doc_.size();
                token.kind = TOKEN_TEXT;
                token.name = trimmed(doc_, pos_, lt);
                pos_ = token.end = lt;
                return token;
            }
            if (skip_markup())
                continue;
            if (pos_ >= doc_.size())
                return token;  // broken markup: stop here
            if (pos_ + 1 < doc_.size() && doc_[pos_ + 1] == '!' &&
                doc_.compare(pos_, 9, "<![CDATA[") == 0) {
                size_t close = doc_.find("]]>", pos_ + 9);
                if (close == std::string::npos)
                    return stop(token);
                token.kind = TOKEN_TEXT;
                token.name = trimmed(doc_, pos_ + 9, close);
                pos_ = token.end = close + 3;
                return token;
            }
            size_t gt = doc_.find('>', pos_);
            if (gt == std::string::npos)
                return stop(token);
            size_t first = pos_ + 1;
            size_t last = gt;
            trim(doc_, first, last);
            pos_ = token.end = gt + 1;
            if (first < last && doc_[first] == '/') {
                token.kind = TOKEN_END;
                ++first;
                trim(doc_, first, last);
            } else if (first < last && doc_[last - 1] == '/') {
                token.kind = TOKEN_EMPTY;
                --last;
            } else {
                token.kind = TOKEN_START;
            }
            size_t name_end = first;
            while (name_end < last && !is_space(doc_[name_end]) && doc_[name_end] != '/')
                ++name_end;
            token.name = doc_.substr(first, name_end - first);
            return token;
        }
    }

  private:
    // Skips a comment, declaration or processing instruction at pos_; true when one was
    // skipped. An unclosed one moves pos_ to the end.
    bool skip_markup() {
        struct MARKUP {
            const char* open;
            const char* close;
        };
        // Each of them starts "<!" or "<?"; a tag is told from them by its second byte alone.
        const char second = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : 0;
        if (second != '!' && second != '?')
            return false;
        static const MARKUP MARKUPS[] = {{"<!--", "-->"}, {"<?", "?>"}};
        for (const MARKUP& m : MARKUPS) {
            if (doc_.compare(pos_, strlen(m.open), m.open) != 0)
                continue;
            size_t close = doc_.find(m.close, pos_ + strlen(m.open));
            pos_ = close == std::string::npos ? doc_.size() : close + strlen(m.close);
            return close != std::string::npos;
        }
        if (doc_.compare(pos_, 2, "<!") == 0 && doc_.compare(pos_, 9, "<![CDATA[") != 0) {
            size_t close = doc_.find('>', pos_);
            pos_ = close == std::string::npos ? doc_.size() : close + 1;
            return close != std::string::npos;
        }
        return false;
    }
    TOKEN stop(TOKEN token) {
        pos_ = doc_.size();
        token.kind = TOKEN_DONE;
        return token;
    }

    const std::string& doc_;
    std::vector<size_t> newlines_;
    size_t pos_ = 0;
};

}  // namespace

XML_OUTLINE outline_xml(const std::string& document,
                        const std::function<bool(const std::string&)>& opaque) {
    XML_OUTLINE outline;
    LEXER lexer(document);
    TOKEN token = lexer.next();
    while (token.kind == TOKEN_TEXT || token.kind == TOKEN_END) token = lexer.next();
    if (token.kind == TOKEN_DONE)
        return outline;
    outline.root = token.name;
    outline.root_line = lexer.line_at(token.begin);
    if (token.kind == TOKEN_EMPTY)
        return outline;

    std::vector<std::string> open_unknown;  // transparent elements still open
    for (token = lexer.next(); token.kind != TOKEN_DONE; token = lexer.next()) {
        XML_OUTLINE_ITEM item;
        item.name = token.name;
        item.line = lexer.line_at(token.begin);
        item.begin = token.begin;
        item.end = token.end;
        if (token.kind == TOKEN_TEXT) {
            item.kind = XML_OUTLINE_TEXT;
        } else if (token.kind == TOKEN_END) {
            // The reader stops at the root's end tag wherever it stands.
            if (token.name == outline.root) {
                outline.root_closed = true;
                break;
            }
            if (!open_unknown.empty() && open_unknown.back() == token.name) {
                open_unknown.pop_back();
                continue;
            }
            item.kind = XML_OUTLINE_END_TAG;
        } else if (token.kind == TOKEN_EMPTY) {
            item.self_closing = true;
        } else if (!opaque(token.name)) {
            open_unknown.push_back(token.name);
        } else {
            // Up to the matching end tag, nested elements included.
            int depth = 1;
            for (TOKEN inner = lexer.next(); inner.kind != TOKEN_DONE; inner = lexer.next()) {
                item.end = inner.end;
                if (inner.kind == TOKEN_START || inner.kind == TOKEN_EMPTY)
                    item.has_children = true;
                if (inner.kind == TOKEN_START)
                    ++depth;
                if (inner.kind == TOKEN_END && --depth == 0)
                    break;
            }
        }
        outline.items.push_back(std::move(item));
    }
    return outline;
}
