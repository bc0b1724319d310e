// The built-in formats: their names, the grams a match can start with, and
// the checks run where the candidate filter stops.
//
// What each format matches (ASCII; "word" means [A-Za-z0-9_], and a token
// "on word boundaries" has no word character just before it and none
// just after it; a body is the longest run of its characters; a line ends
// at '\n' or '\r', and no check but a private key block's reads across one,
// so that a text is masked the same whole and line by line):
//
//   aws             AKIA|ASIA, then a body of exactly 16 [A-Z0-9]; tokens
//   github          gh[pousr]_ then a body of 36 or more [A-Za-z0-9], or
//                   github_pat_ then 22 or more [A-Za-z0-9_]; tokens
//   gitlab          glpat- then 20 or more [A-Za-z0-9_-]; token
//   slack           xox[abposr]- then 10 or more [A-Za-z0-9-]; token
//   stripe          (sk|rk)_(live|test)_ then 16 or more [A-Za-z0-9]; token
//   google          AIza then a body of exactly 35 [A-Za-z0-9_-]; token
//   jwt             three runs of [A-Za-z0-9_-] joined by '.', the first
//                   two beginning eyJ (the third may be empty); token
//   private-key     from -----BEGIN <label>----- to the end of the first
//                   -----END <label>----- after it, or to the end of the
//                   text; <label> is (?:[A-Z0-9]+ )*PRIVATE KEY. One span
//                   per line of the block, line breaks left out.
//   url-credentials the password in scheme://user:password@host: the
//                   scheme is a run of [A-Za-z0-9+.-] holding a letter;
//                   the authority runs to the first control character,
//                   space or one of / ? # " ' < > `; the password runs from
//                   the first ':' in it to its last '@' (not empty).
//                   A password may hold an unencoded / ? # or space, which
//                   end the authority early: when the authority has a ':'
//                   but no '@' and no '[', and what follows the ':' in it
//                   is no port (digits of a value up to 65535, then its
//                   end or a ','), the
//                   password runs on to the last '@' of the first stretch
//                   of authority characters after it that holds one, if
//                   that '@' follows no '/', precedes an ASCII letter or
//                   digit, and no control character, " ' < > ` or "://"
//                   comes between the ':' and it. A URL encoded once
//                   more: scheme%3A%2F%2F (hex digits of any case), then
//                   an authority of [A-Za-z0-9._~-] and percent escapes
//                   (%XX) of characters that end no plain authority; the
//                   password runs from its first %3A to its last %40 (not
//                   empty)
//   authorization   the credentials an HTTP client sends; only they are
//                   masked, in four shapes:
//                   - bearer|basic|token (any case; no word character
//                     before it), one or more spaces or tabs, then a
//                     credential;
//                   - a name, (api|auth|oauth|access|refresh)[-_]?
//                     (key|token) or client[-_]?secret, then s or nothing
//                     (any case; no letter or digit before it but the
//                     last of a percent escape, so X-Api-Key,
//                     OPENAI_API_KEY, ?access_token=, %3Faccess_token and
//                     aws_secret_access_key count), optionally a closing
//                     quote, then ':' or '=' or one of them encoded (%3A,
//                     %3D, any case) with spaces or tabs around it,
//                     optionally an opening quote, then a credential
//                     that may hold '=' (or %3D) inside, not only as
//                     padding: the value runs on to its end;
//                   - digest (any case; no word character before it), one
//                     or more spaces or tabs, then name=value parameters
//                     separated by runs of commas, spaces and tabs: a name
//                     of [A-Za-z0-9_-], then "a quoted value" (a backslash
//                     escapes the next character; it ends at the line's end
//                     if not closed) or a run of anything but controls,
//                     space, ',' and '"'. The values of the response and
//                     password parameters (any case) are masked. A digest
//                     inside an earlier one's parameters starts nothing;
//                   - curl (a word), then on the rest of its line each
//                     option -u, -U, --user or --proxy-user after a space
//                     or tab, with its value attached (short ones only),
//                     after '=' (long ones only) or after spaces or tabs:
//                     'quoted' or "quoted" to the closing quote or the
//                     line's end, or a run to the next space or tab. A
//                     short one may close a bundle of curl's short options
//                     that take no value, 0-4 6 # : a B f g G i I j J k l L
//                     M n N O p q R s S v V Z (-su, -sSku), and takes the
//                     rest of the bundle or else the next word, as curl
//                     reads it: -su:pw is the user "" and the password pw.
//                     What follows the first ':' in the value is masked.
//                     Options are read left to right, never inside a
//                     value, and a curl on a line already read from an
//                     earlier one starts nothing.
//                   A credential is [A-Za-z0-9._~+/-]+ then '='* (token68,
//                   not followed by any of those), 8 or more in all,
//                   holding a digit, a capital after its first character,
//                   or one of + / = (so not a word of prose); letters
//                   alone must be 16 or more with three capitals after the
//                   first (not a CamelCase name). A percent escape of one
//                   of these characters or of '%' is one character of it
//                   (%3D one of its padding), and telling; any other
//                   escape, such as %26, ends it.
//   card            a run of digits joined by single spaces or dashes, with
//                   no word character before or after it, that holds 13 to
//                   19 digits and passes the Luhn check; or such a group of
//                   digits alone within a longer run
#pragma once

#include "abi.h"
#include "memory.h"
#include "units.h"

namespace velmora::detect {

struct FormatName {
    const char* name;
    uint32_t kind;
    bool by_default;
};
// In the order of the Kind bits.
extern const FormatName kFormats[kFormatCount];
inline constexpr uint32_t kAllFormats = (1u << kFormatCount) - 1;
inline constexpr uint32_t kDefaultFormats = kAllFormats & ~kCard;

// Call `add(gram)` for every 4-unit gram a match of `formats` can start
// with (the UTF-8 and folded code point grams are the same: formats are
// ASCII). False as soon as `add` returns false.
template <class Add>
bool for_each_format_gram(uint32_t formats, Add&& add);

// Which formats may start with an ASCII unit: kFirst.of[c].
struct FirstTable {
    uint32_t of[128];
};
FirstTable first_units(uint32_t formats);

// What the checks of one scan remember, so that each part of the text is
// read a bounded number of times however the candidates nest.
struct FormatScan {
    // Ends of the last runs of one character class: runs of one class are
    // disjoint or end together, so a run starting inside a known one ends
    // where it does.
    struct RunCache {
        static constexpr int kSlots = 4;
        size_t from[kSlots] = {};
        size_t to[kSlots] = {};
        int used = 0;
    };
    RunCache base64url;
    RunCache slack;
    // The last search for a private key's END line: from where, and where
    // the first one found starts and ends (`end_found` false: none).
    bool searched = false;
    size_t search_from = 0;
    size_t end_at = 0, end_after = 0;
    bool end_found = false;
    // Text up to here is already inside a private key block's spans.
    size_t block_covered = 0;
    // A block reached the end of the text without its END line.
    bool open_at_end = false;
    // Where the next one of something is, from a place on: each such
    // search goes on from where the last stopped, as URLs come in order.
    struct Next {
        size_t from = SIZE_MAX;  // the place asked about last (none yet)
        size_t at = 0;           // the first one at or after it (the text's length: none)
    };
    // For a URL password that runs on past its authority: the next '@',
    // the next character that ends such a password, the next "://".
    Next at_sign, password_end, url;
    // Text up to here is inside the parameters of a Digest already read.
    size_t digest_covered = 0;
    // Text up to here is on a line already read for curl's options.
    size_t curl_read = 0;
    // The last value after an API key's name that was read on past an '='
    // inside it: from where, to where. A value that starts inside it ends
    // where it does, and reads as a credential only if it did.
    size_t value_from = 0, value_end = 0;
};

// Run the checks of `formats` at `pos` (the first unit of a candidate),
// adding the spans found. False when memory ran out.
template <class Unit>
bool check_formats(uint32_t formats, const Unit* t, size_t n, size_t pos, FormatScan& scan, SpanList& out);

// A private key block already open where the text starts: its spans, up
// to its END line or the end of the text. False when memory ran out.
template <class Unit>
bool continue_block(const Unit* t, size_t n, FormatScan& scan, SpanList& out);

// ---- Grams ----

namespace format_detail {
inline uint32_t gram4(char a, char b, char c, char d) {
    const uint8_t bytes[4] = {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
    return gram_of_bytes(bytes);
}
}  // namespace format_detail

template <class Add>
bool for_each_format_gram(uint32_t formats, Add&& add) {
    using format_detail::gram4;
    auto each = [&](std::initializer_list<const char*> grams) {
        for (const char* g : grams) {
            if (!add(gram4(g[0], g[1], g[2], g[3]))) return false;
        }
        return true;
    };
    if ((formats & kAws) && !each({"AKIA", "ASIA"})) return false;
    if ((formats & kGoogle) && !each({"AIza"})) return false;
    if ((formats & kGithub) && !each({"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "gith"})) return false;
    if ((formats & kGitlab) && !each({"glpa"})) return false;
    if ((formats & kSlack) && !each({"xoxa", "xoxb", "xoxp", "xoxo", "xoxs", "xoxr"})) return false;
    if ((formats & kStripe) && !each({"sk_l", "sk_t", "rk_l", "rk_t"})) return false;
    if ((formats & kPrivateKey) && !each({"----"})) return false;
    if (formats & kJwt) {
        for (int c = 0; c < 128; c++) {
            if ((has_class(uint32_t(c), kBase64Url) || c == '.') && !add(gram4('e', 'y', 'J', char(c)))) return false;
        }
    }
    if (formats & kUrlCredentials) {
        for (int c = 0; c < 256; c++) {
            if (!add(gram4(':', '/', '/', char(c)))) return false;
        }
        // "%3A%2F%2F", a URL encoded once more.
        if (!add(gram4('%', '3', 'A', '%')) || !add(gram4('%', '3', 'a', '%'))) return false;
    }
    if (formats & kAuthorization) {
        // Every case of the words. An API key's name is found where its two
        // words join (the last letter of api, auth, oauth, access, refresh
        // or client, then [-_]?key|token|secret): "auth" alone is too
        // common in logs to stop at each.
        for (const char* word : {"bear", "basi", "toke", "dige", "i-ke", "i_ke", "ikey", "i-to", "i_to", "itok", "h-ke",
                                 "h_ke", "hkey", "h-to", "h_to", "htok", "s-ke", "s_ke", "skey", "s-to", "s_to", "stok",
                                 "t-se", "t_se", "tsec"}) {
            for (int variant = 0; variant < 16; variant++) {
                char g[4];
                for (int i = 0; i < 4; i++) {
                    const bool letter = word[i] >= 'a' && word[i] <= 'z';
                    g[i] = letter && (variant >> i) & 1 ? char(word[i] - 32) : word[i];
                }
                if (!add(gram4(g[0], g[1], g[2], g[3]))) return false;
            }
        }
        if (!add(gram4('c', 'u', 'r', 'l'))) return false;
    }
    if (formats & kCard) {
        // The first four units of a run: digits, with single separators
        // between them.
        const char seps[2] = {' ', '-'};
        for (int a = 0; a < 10; a++) {
            for (int b = 0; b < 10; b++) {
                const char da = char('0' + a), db = char('0' + b);
                for (int c = 0; c < 10; c++) {
                    const char dc = char('0' + c);
                    for (int d = 0; d < 10; d++) {
                        if (!add(gram4(da, db, dc, char('0' + d)))) return false;
                    }
                    for (char s : seps) {
                        if (!add(gram4(da, db, dc, s)) || !add(gram4(da, db, s, dc)) || !add(gram4(da, s, db, dc))) {
                            return false;
                        }
                    }
                }
                for (char s : seps) {
                    for (char t : seps) {
                        if (!add(gram4(da, s, db, t))) return false;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace velmora::detect
