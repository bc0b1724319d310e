"""velmora.detect against its plain-Python twin (test_detect_model.py), on
generated text around planted secrets: formats whole, cut short and
overlong, registered values overlapping each other, secrets at the text's
edges, non-ASCII neighbours of every str kind, and line breaks."""

import random

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import test_detect_model as model
import velmora.detect
from velmora.detect import Detector

SETTINGS = settings(max_examples=250, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
LOWER = UPPER.lower()
DIGITS = "0123456789"
ALNUM = UPPER + LOWER + DIGITS
B64URL = ALNUM + "_-"
# Neighbours: separators the formats care about, and one character of each
# str kind (Latin-1, UCS-2, astral, a lone surrogate).
NEIGHBOURS = " \t\n\r-_.:/@=+'\"#?~,\\é€😀\ud800"


def run(alphabet, low, high):
    return st.text(alphabet=alphabet, min_size=low, max_size=high)


def joined(*parts):
    return st.tuples(*parts).map("".join)


def luhn_number(length):
    """A digit string of `length` that passes the Luhn check."""
    def make(seed):
        rng = random.Random(seed)
        body = [rng.choice(DIGITS) for _ in range(length - 1)]
        for check in DIGITS:
            if model.luhn("".join(body) + check):
                return "".join(body) + check
        raise AssertionError("unreachable")
    return st.integers(0, 2**32).map(make)


def grouped(number):
    """A number with single spaces or dashes put between some digits."""
    return st.lists(st.sampled_from(["", "", " ", "-"]), min_size=len(number), max_size=len(number)).map(
        lambda seps: "".join(d + s for d, s in zip(number, seps[:-1] + [""])))


FORMAT_SAMPLES = st.one_of(
    joined(st.sampled_from(["AKIA", "ASIA"]), run(UPPER + DIGITS, 15, 17)),
    joined(st.sampled_from(["ghp_", "gho_", "ghu_", "ghs_", "ghr_"]), run(ALNUM, 34, 38)),
    joined(st.just("github_pat_"), run(ALNUM + "_", 20, 24)),
    joined(st.just("glpat-"), run(B64URL, 18, 22)),
    joined(st.sampled_from(["xoxa-", "xoxb-", "xoxp-", "xoxo-", "xoxs-", "xoxr-"]), run(ALNUM + "-", 8, 12)),
    joined(st.sampled_from(["sk_live_", "sk_test_", "rk_live_", "rk_test_"]), run(ALNUM, 14, 18)),
    joined(st.just("AIza"), run(B64URL, 33, 37)),
    joined(st.just("eyJ"), run(B64URL, 0, 5), st.just(".eyJ"), run(B64URL, 0, 5), st.just("."), run(B64URL, 0, 5)),
    joined(st.sampled_from(["-----BEGIN ", "-----BEGIN RSA ", "-----BEGIN OPENSSH ", "-----BEGIN  "]),
           st.sampled_from(["PRIVATE KEY-----", "PRIVATE KEY----", "PUBLIC KEY-----"]),
           st.sampled_from(["\n", "\r\n", ""]), run("AB+/=\n", 0, 12),
           st.sampled_from(["", "-----END PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----\n", "-----END KEY-----"])),
    joined(st.sampled_from(["postgres", "redis", "h", "1+", ""]), st.just("://"),
           run("ab:@é.", 0, 4), st.sampled_from([":", "@", ""]), run("pw:@/é#", 0, 5),
           st.sampled_from(["@", "@@", ""]), run("host/:", 0, 4)),
    joined(st.sampled_from(["Bearer", "bearer", "BASIC", "Token", "token", "Tokens"]),
           st.sampled_from([" ", "\t", "  ", ": ", ""]),
           st.one_of(run(LOWER, 6, 10), run(ALNUM + "._~+/=-", 6, 12))),
    st.integers(12, 20).flatmap(luhn_number).flatmap(grouped),
    # Passwords holding / ? # or spaces, ports, IPv6 hosts, paths with '@'.
    joined(st.sampled_from(["postgres", "h", ""]), st.just("://"), run("ab[", 0, 2), st.sampled_from([":", ":", ""]),
           run("pw/?# é19,:", 0, 6), st.sampled_from(["@", "@@", "/@", "", "@ ", "://"]), run("h1é:/@-\n", 0, 3)),
    # Numbers after a URL's ':' that are ports and that no port can be.
    joined(st.sampled_from(["postgres", "h"]), st.just("://"), run("ab", 0, 2), st.just(":"),
           st.sampled_from(["8080", "65535", "65536", "99999", "000080", "0", "123456", "70000,", "1" * 30]),
           st.sampled_from(["/", "?", "#", " ", ""]), run("pw@/", 0, 3), st.sampled_from(["@", ""]), run("h1.", 0, 3)),
    # API key headers and parameters, and names that are none.
    joined(st.sampled_from(["X-Api-Key", "api_key", "APIKEY", "auth-token", "Auth_Token", "x_api_key", "apitoken",
                            "apikeys", "api key", "Xapi-key", "1auth-key", "authkey", "access_token", "?access_token",
                            "oauth_token", "OAuthToken", "xoauth_token", "refresh-tokens", "refreshToken",
                            "client_secret", "clientSecret", "CLIENT-SECRETS", "client_key", "client secret",
                            "aws_secret_access_key", "access token", "oauth2_token", "api_keyss", "access_token_ttl"]),
           st.sampled_from(["", "", '"', "'"]), st.sampled_from([":", "=", ": ", " : ", " ", "\t=\t", "=="]),
           st.sampled_from(["", "", '"', "'"]), st.one_of(run(LOWER, 6, 10), run(ALNUM + "._~+/=-", 6, 12))),
    # Names then an encoded ':' or '=', and values holding escapes, whole
    # and cut (%2, %zz), of what a value holds and of what ends it (%26, %20).
    joined(st.sampled_from(["", "%3F", "%26", "%2F", "x", "%3", "%2Fcb%3F"]),
           st.sampled_from(["access_token", "api_key", "client_secret", "X-Api-Key", "xaccess_token", "Bearer "]),
           st.sampled_from(["%3D", "%3d", "%3A", "%253D", "%3E", "=", ": ", "%3D'", ""]),
           st.lists(st.sampled_from(["a", "B", "1", "ya29.", "%2B", "%2f", "%3D", "%3d", "%26", "%25", "%2", "%zz",
                                     "%C3", "%20", "%41", "=", "&"]), max_size=8).map("".join)),
    # URLs encoded once more: their authorities' escapes, ports and paths.
    joined(st.sampled_from(["https", "h", "1", ""]), st.sampled_from(["%3A%2F%2F", "%3a%2f%2f", "%3A%2F", "://"]),
           st.lists(st.sampled_from(["u", "p", "%3A", "%3a", "%40", "@", "%2F", "%20", "8080", "%25", "%C3", "+",
                                     "&", ":", "%", "%3F"]), max_size=8).map("".join)),
    # Digest parameters.
    joined(st.sampled_from(["Digest", "digest", "DIGEST", "Digests", "xdigest", "Digest of"]),
           st.sampled_from([" ", "\t", "", ", "]),
           st.lists(joined(st.sampled_from(["response", "Password", "realm", "nonce", "responses", "", "digest "]),
                           st.sampled_from(["=", "=", " =", ""]),
                           st.one_of(joined(st.just('"'), run('ab\\" ,é\n', 0, 6), st.sampled_from(['"', ""])),
                                     run("ab1=,é/", 0, 6))),
                    max_size=4).map(lambda params: ", ".join(params))),
    # curl and its user options, and options that are none.
    joined(st.sampled_from(["curl", "curl.exe", "xcurl", "curls", ""]),
           st.lists(joined(st.sampled_from([" ", " ", "\t", ""]),
                           st.sampled_from(["-u", "-U", "--user", "--proxy-user", "-x", "--username", "curl", "-su",
                                            "-sSkU", "-#u", "-Xu", "-s", "-hu", "-k-u", "-:vu"]),
                           st.sampled_from(["", " ", "=", "  "]),
                           st.one_of(joined(st.sampled_from(["'", '"']), run("ab: é\"'\r", 0, 5),
                                            st.sampled_from(["'", '"', ""])),
                                     run("ab:é-", 0, 5))),
                    max_size=3).map("".join)),
)


def cut(sample):
    """A sample (half the time), or a prefix or suffix of it, or it with a
    unit doubled."""
    return st.one_of(
        st.just(sample),
        st.just(sample),
        st.just(sample),
        st.integers(0, len(sample)).map(lambda k: sample[:k]),
        st.integers(0, len(sample)).map(lambda k: sample[k:]),
        st.integers(0, max(len(sample) - 1, 0)).map(lambda k: sample[:k + 1] + sample[k:]),
    )


VALUE_ALPHABET = "abcab" + "é€😀\n"
VALUES = st.lists(st.text(alphabet=VALUE_ALPHABET, min_size=4, max_size=12), max_size=5)


@st.composite
def scenes(draw):
    """A detector's configuration and a text planted with what it looks for."""
    values = draw(VALUES)
    formats = draw(st.one_of(st.none(), st.just(model.FORMATS), st.sets(st.sampled_from(model.FORMATS))))
    min_length = draw(st.sampled_from([4, 5]))
    fragments = st.one_of(
        joined(FORMAT_SAMPLES.flatmap(cut), st.sampled_from(["", " ", "\n", "."])),
        st.text(alphabet=NEIGHBOURS, max_size=3),
        st.text(alphabet="abAK1", max_size=4),
        *([st.sampled_from(values).flatmap(cut)] if values else []),
    )
    text = "".join(draw(st.lists(fragments, max_size=8)))
    return values, formats, min_length, text


def make(values, formats, min_length, **policy):
    """The detector, and the pieces the model matches: refused values are
    left out of both."""
    detector = Detector(formats=formats, min_length=min_length, **policy)
    pieces = []
    for value in values:
        try:
            detector.add(value)
        except ValueError:
            continue
        pieces += model.pieces(value, min_length, detector.never_mask)
    return detector, pieces


def expected(text, formats, pieces, in_block=False):
    names = model.DEFAULT_FORMATS if formats is None else tuple(formats)
    return model.find(text, names, pieces, in_block)


KINDS = [lambda t: t, lambda t: "Ā" + t, lambda t: t + "😀", lambda t: "é" + t]


@SETTINGS
@given(scenes())
@example((["abcab"], ["aws"], 5, "AKIAABCDEFGHIJKLMNOP abcabcab"))
@example(([], None, 5, "Bearer x.Token abcdEFGH12 eyJa-eyJb.eyJc.d"))
@example(([], ["private-key"], 5, "-----BEGIN PRIVATE KEY-----\nAB\n-----END PRIVATE KEY-----x"))
@example(([], None, 5, "a://u:p/w?x y@h1 b://h:80/@x c://[::1]/p@h d://u:1,2/x@h e://u:x://y@h f://u:x@/y@h@i"))
@example(([], None, 5, ('Digest response="a\\"b", x="digest password=c", password=d,response=\ndigest nc=1 '
                        'response="e\\')))
@example(([], None, 5, "X-Api-Key: 'ab12cdef' OPENAI_API_KEY=sk-abc123DEF456 apikeys: ab12cdef 1auth-key=ab12cdef"))
@example(([], None, 5, ("?access_token=ya29.a0Af&oauth_token=ab12cdef xoauth_token=ab12cdef clientSecret:'Ab1234567'"
                        " client_key=ab12cdef aws_secret_access_key=ab12CDEF+/ refreshTokens = ab12cdef")))
@example(([], None, 5, ("r=https%3A%2F%2Fx%2Fcb%3Faccess_token%3Dya29.a0AfH6SM%2Bx%3D%26s x%3Dapi_key%3Aab%2B "
                        "u=https%3A%2F%2Fu%3Ap%40s%40h%3A80%2Fa%40b http%3A%2F%2Fh%3A8080%2Fa%40b api_key= ====")))
@example(([], None, 5, "curl -su a:b -sSkUc:d -Xu e:f -ou:g h:i -#vuj:k -hu l:m a://b:65536/c@d e://f:65535/g@h"))
@example(([], None, 5, ("curl -uA:b -U 'c:d -u e:f' --user=g:h --proxy-user  \"i:j\"k -u\tl:m curl -u n:o\r -u p:q"
                        " curl -u 'curl -u r:s'")))
def test_spans_match_the_model_in_every_str_kind_and_in_utf8(scene):
    values, formats, min_length, text = scene
    detector, pieces = make(values, formats, min_length)
    for kind in KINDS:
        t = kind(text)
        want, _ = expected(t, formats, pieces)
        assert [tuple(s) for s in detector.find(t)] == want, t
        encoded = t.encode("utf-8", "surrogatepass")
        assert [tuple(s) for s in detector.find(encoded)] == model.byte_spans(t, want), t


POLICIES = [{}, {"mask": "[Filtered]"}, {"mask": "·"}, {"keep_last": 2}]


@SETTINGS
@given(scenes(), st.sampled_from(POLICIES))
def test_masks_match_the_model(scene, policy):
    values, formats, min_length, text = scene
    detector, pieces = make(values, formats, min_length, **policy)
    for kind in KINDS[:3]:
        t = kind(text)
        want, _ = expected(t, formats, pieces)
        masked = model.mask(t, want, policy.get("mask"), policy.get("keep_last"))
        got = detector.mask(t)
        assert got == masked, t
        if not want:
            assert got is t  # nothing found: no new str
        encoded = t.encode("utf-8", "surrogatepass")
        assert detector.mask(encoded) == masked.encode("utf-8", "surrogatepass")


@SETTINGS
@given(scenes(), st.lists(st.integers(0, 200), max_size=6), st.sampled_from(POLICIES))
def test_a_text_fed_in_chunks_masks_as_a_whole(scene, cuts, policy):
    values, formats, min_length, text = scene
    detector, _ = make(values, formats, min_length, **policy)
    data = (text + "\n" + text).encode("utf-8", "surrogatepass")
    masker = detector.masker()
    out, at = [], 0
    for k in sorted(min(c, len(data)) for c in cuts):
        out.append(masker.feed(data[at:k]))
        at = k
    out.append(masker.feed(data[at:]))
    out.append(masker.finish())
    assert b"".join(out) == detector.mask(data)


@SETTINGS
@given(scenes())
def test_an_open_private_key_block_is_carried_from_line_to_line(scene):
    """Line by line, each line seen alone: the model's spans with the block
    state carried, as the masker sees them."""
    values, formats, min_length, text = scene
    formats = None if formats is None else set(formats) | {"private-key"}
    detector, pieces = make(values, formats, min_length)
    masker = detector.masker()
    in_block = False
    for line in (piece + "\n" for piece in text.split("\n")):
        want, in_block = expected(line, formats, pieces, in_block)
        data = line.encode("utf-8", "surrogatepass")
        assert masker.feed(data) == model.mask(line, want).encode("utf-8", "surrogatepass")


@pytest.mark.parametrize("count", [1, 30, 300])
def test_many_values_sharing_prefixes_match_the_model(count):
    rng = random.Random(count)
    values = ["".join(rng.choice("ab") for _ in range(rng.randint(5, 12))) for _ in range(count)]
    text = "".join(rng.choice("ab ") for _ in range(3000))
    detector = Detector(values, formats=())
    want, _ = model.find(text, (), values)
    assert [tuple(s) for s in detector.find(text)] == want
    assert [tuple(s) for s in detector.find("é" + text)] == [(b + 1, e + 1, k) for b, e, k in want]


# ---- Seeded random scenes: many more planted secrets per second than the
# strategies above, for the formats that need a lucky draw to be whole.


def random_sample(rng):
    """One format sample, whole or damaged."""
    def chars(alphabet, low, high):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(low, high)))

    def luhn_grouped():
        digits = [rng.choice(DIGITS) for _ in range(rng.randint(11, 19))]
        digits.append(next(d for d in DIGITS if model.luhn("".join(digits) + d)))
        return "".join(d + rng.choice(["", "", "", " ", "-"]) for d in digits).rstrip(" -")

    sample = rng.choice([
        lambda: rng.choice(["AKIA", "ASIA"]) + chars(UPPER + DIGITS, 15, 17),
        lambda: rng.choice(["ghp_", "gho_", "ghu_", "ghs_", "ghr_"]) + chars(ALNUM, 34, 38),
        lambda: "github_pat_" + chars(ALNUM + "_", 20, 24),
        lambda: "glpat-" + chars(B64URL, 18, 22),
        lambda: rng.choice(["xoxa-", "xoxb-", "xoxp-", "xoxr-"]) + chars(ALNUM + "-", 8, 12),
        lambda: rng.choice(["sk_live_", "sk_test_", "rk_live_", "rk_test_"]) + chars(ALNUM, 14, 18),
        lambda: "AIza" + chars(B64URL, 33, 37),
        lambda: "eyJ" + chars(B64URL, 0, 6) + ".eyJ" + chars(B64URL, 0, 6) + "." + chars(B64URL, 0, 6),
        lambda: rng.choice(["-----BEGIN ", "-----BEGIN EC "]) + rng.choice(["PRIVATE KEY-----", "PUBLIC KEY-----"])
        + rng.choice(["\n", "\r\n"]) + chars("AB+/=\n", 0, 20)
        + rng.choice(["", "-----END PRIVATE KEY-----", "-----END EC PRIVATE KEY-----\n"]),
        lambda: rng.choice(["postgres", "redis", "a1", "9"]) + "://" + chars("ab:é", 0, 4) + ":"
        + chars("pw:@é#", 1, 6) + "@" + chars("host/:", 0, 4),
        lambda: rng.choice(["Bearer", "basic", "Token", "TOKEN"]) + rng.choice([" ", "\t", "  "])
        + rng.choice([chars(LOWER, 6, 10), chars(ALNUM + "._~+/=-", 6, 12)]),
        luhn_grouped,
        lambda: rng.choice(["mysql", "https"]) + "://" + chars("ab", 0, 2) + ":" + chars("0123456789", 1, 7)
        + rng.choice(["/", "?", " ", ","]) + chars("x/@", 0, 3) + rng.choice(["@", "@h", ""]),
        lambda: rng.choice(["mysql", "https", "a1"]) + "://" + chars("ab[", 0, 2) + ":" + chars("pw/?# 19,", 1, 6)
        + rng.choice(["@", "@@", "/@", " @", "://"]) + chars("host/:@ ", 0, 4),
        lambda: rng.choice(["X-Api-Key", "api_key", "Auth-Token", "OPENAI_API_KEY", "apikeys", "xapikey",
                            "access_token", "oauth_token", "refresh_tokens", "client_secret", "ClientSecret",
                            "xaccess_token", "client_key", "AWS_SECRET_ACCESS_KEY"])
        + rng.choice(["", '"', "'"]) + rng.choice([":", "=", ": ", " = "]) + rng.choice(["", '"', "'"])
        + rng.choice([chars(LOWER, 6, 10), chars(ALNUM + "._~+/=-", 6, 14)]),
        lambda: rng.choice(["", "%3F", "%26", "x"]) + rng.choice(["access_token", "api_key", "Client_Secret"])
        + rng.choice(["%3D", "%3a", "=", "%3E", "%253D"]) + "".join(
            rng.choice(["a", "Z", "9", ".", "%2B", "%2F", "%3D", "%26", "%25", "%2", "%C3"])
            for _ in range(rng.randint(0, 12))),
        lambda: rng.choice(["https", "9", "h"]) + rng.choice(["%3A%2F%2F", "%3a%2F%2f"]) + "".join(
            rng.choice(["ann", "p", "%3A", "%40", "@", "%2F", "%20", "443", "%25", "&", "%"])
            for _ in range(rng.randint(0, 8))),
        lambda: rng.choice(["Digest ", "digest\t", "Digest, ", "DIGEST  "]) + rng.choice([",", ", ", " ", ""]).join(
            rng.choice(["response", "Response", "password", "realm", "nc", "digest "]) + "="
            + rng.choice(['"' + chars('ab1\\" ,', 0, 8) + rng.choice(['"', ""]), chars("ab1=/,", 0, 8)])
            for _ in range(rng.randint(1, 4))),
        lambda: rng.choice(["curl", "curl.exe", "libcurl"]) + "".join(
            rng.choice([" ", "\t", " x "]) + rng.choice(["-u", "-U", "--user", "--proxy-user", "-v", "curl", "-su",
                                                       "-sSku", "-vU", "-Xu", "-ou"])
            + rng.choice(["", " ", "=", "\t"])
            + rng.choice([chars("ab:1", 0, 6), "'" + chars("a: '", 0, 6), '"' + chars('a:1 "', 0, 6) + '"'])
            for _ in range(rng.randint(0, 3))),
    ])()
    damage = rng.random()
    if damage < 0.15:
        sample = sample[:rng.randint(0, len(sample))]
    elif damage < 0.25:
        sample = sample[rng.randint(0, len(sample)):]
    return sample


def random_scene(rng, most=8):
    values = ["".join(rng.choice("abcab" + "é€😀\n") for _ in range(rng.randint(4, 12)))
              for _ in range(rng.randint(0, 4))]
    formats = rng.choice([None, model.FORMATS, rng.sample(model.FORMATS, rng.randint(0, 11))])
    parts = []
    for _ in range(rng.randint(0, most)):
        pick = rng.random()
        if pick < 0.5:
            parts.append(random_sample(rng))
        elif pick < 0.65 and values:
            value = rng.choice(values)
            parts.append(value[rng.randint(0, len(value) // 2):] if rng.random() < 0.3 else value)
        else:
            parts.append("".join(rng.choice(NEIGHBOURS + "abAK1") for _ in range(rng.randint(0, 3))))
    return values, formats, rng.choice([4, 5]), "".join(parts)


@pytest.fixture(params=["vector", "scalar"])
def path(request):
    """Each test below runs on both ways of finding candidates (the vector
    one where the processor has it)."""
    if request.param == "vector" and not velmora.detect._vector_path(True):
        pytest.skip("no vector path on this processor")
    velmora.detect._vector_path(request.param == "vector")
    yield request.param
    velmora.detect._vector_path(True)


@pytest.mark.parametrize("seed, count, most", [(s, 400, 8) for s in range(6)] + [(s, 60, 120) for s in range(3)])
def test_seeded_scenes_match_the_model(path, seed, count, most):
    rng = random.Random(seed)
    for _ in range(count):
        values, formats, min_length, text = random_scene(rng, most)
        policy = rng.choice(POLICIES)
        detector, pieces = make(values, formats, min_length, **policy)
        t = rng.choice(KINDS)(text)
        want, _ = expected(t, formats, pieces)
        assert [tuple(s) for s in detector.find(t)] == want, (values, formats, t)
        encoded = t.encode("utf-8", "surrogatepass")
        assert [tuple(s) for s in detector.find(encoded)] == model.byte_spans(t, want), t
        masked = model.mask(t, want, policy.get("mask"), policy.get("keep_last"))
        assert detector.mask(t) == masked, t
