"""velmora.detect as a user meets it: what each format catches and what it
leaves, registered values and their refusals, masks, configuration,
pickling, and that no value ever shows in a repr or an error."""

import copy
import pickle
import re
import subprocess
import sys

import pytest

import test_detect_model as model
from conftest import assert_no_leak
from velmora.detect import DEFAULT_FORMATS, DEFAULT_NEVER_MASK, FORMATS, Detector, TextMasker

KEY = "AKIA" + "ABCDEFGHIJKLMNOP"
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"
PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nqdi2c3c=\n-----END RSA PRIVATE KEY-----"


def masked(text, **kwargs):
    return Detector(**kwargs).mask(text)


# One row per behaviour of the formats: the text, and what the default
# detector (or the one given) makes of it.
@pytest.mark.parametrize("text, expected, kwargs", [
    (f"key={KEY}.", "key=********************.", {}),
    (f"key={KEY}X", f"key={KEY}X", {}),                        # a piece of a longer token
    (f"x{KEY}", f"x{KEY}", {}),
    (f"é{KEY}é", "é" + "*" * 20 + "é", {}),                     # non-ASCII neighbours are no word
    ("ASIA" + "1" * 15, "ASIA" + "1" * 15, {}),                 # cut short
    ("ghp_" + "a" * 36, "*" * 40, {}),
    ("ghp_" + "a" * 35, "ghp_" + "a" * 35, {}),
    ("ghp_" + "a" * 40 + "_x", "ghp_" + "a" * 40 + "_x", {}),  # '_' is a word character
    ("github_pat_" + "A_" * 11, "*" * 33, {}),
    ("glpat-" + "x-" * 10, "*" * 26, {}),
    ("xoxb-123-456-abc", "*" * 16, {}),
    ("xoxb-123", "xoxb-123", {}),
    ("sk_live_" + "4eC39HqLyjWDarjtT1zdp7dc", "*" * 32, {}),
    ("sk_live_" + "x" * 15, "sk_live_" + "x" * 15, {}),
    ("AIza" + "S" * 35, "*" * 39, {}),
    ("AIza" + "S" * 36, "AIza" + "S" * 36, {}),
    (f"url?t={JWT}&x=1", "url?t=" + "*" * len(JWT) + "&x=1", {}),
    (f"token {JWT}.", "token " + "*" * (len(JWT) + 1), {}),  # a credential may hold '.'
    (f"see {JWT}.", "see " + "*" * len(JWT) + ".", {}),
    ("eyJhbGc.notjwt.x", "eyJhbGc.notjwt.x", {}),
    ("postgres://ann:hunter2@db/app", "postgres://ann:*******@db/app", {}),
    ("redis://:s3cret@cache:6379/0", "redis://:******@cache:6379/0", {}),
    ("http://ann:p@ss@host/x", "http://ann:****@host/x", {}),  # to the last '@'
    ("http://host:8080/path@x", "http://host:8080/path@x", {}),  # no user information
    ("'mysql://u:pw@h'", "'mysql://u:**@h'", {}),
    ("Authorization: Bearer abc.DEF-123_x", "Authorization: Bearer *************", {}),
    ("authorization=basic\tQWxhZGRpbjpvcGVu", "authorization=basic\t****************", {}),
    ("the token expired yesterday", "the token expired yesterday", {}),  # prose
    ("refresh token request.", "refresh token request.", {}),
    ("Basic YWxhZGRpbjpvcGVuc2VzYW1l", "Basic ************************", {}),
    ("token 0123456789abcdef", "token ****************", {}),
    ("token id=315563325", "token id=315563325", {}),  # a key and its value
    ("Basic dXNlcjpwYXNzd29yZA== ok", "Basic " + "*" * 20 + " ok", {}),
    ("Basic authentication failed", "Basic authentication failed", {}),
    ("the JWT Bearer GrantOptions are", "the JWT Bearer GrantOptions are", {}),  # a CamelCase name
    ("Token ABCDEFGHIJKLMNO", "Token ABCDEFGHIJKLMNO", {}),                  # letters alone, short
    ("Bearer AccessTokenProvider", "Bearer AccessTokenProvider", {}),
    ("Basic QWxhZGRpbjpvcGVuc2Vz", "Basic ********************", {}),        # letters alone, random
    ("Bearer abcdEFGHijklMNOP", "Bearer ****************", {}),
    ("tokens abcDEF123456", "tokens abcDEF123456", {}),
    ("card 4242 4242 4242 4242 ok", "card 4242 4242 4242 4242 ok", {}),  # card is off by default
    ("card 4242 4242 4242 4242 ok", "card ******************* ok", {"formats": ["card"]}),
    ("card 4242-4242-4242-4241", "card 4242-4242-4242-4241", {"formats": ["card"]}),  # Luhn
    ("n=100 4242424242424242.", "n=100 ****************.", {"formats": ["all", "card"]}),
    ("id4242424242424242", "id4242424242424242", {"formats": ["card"]}),
    (f"a {KEY} b", f"a {KEY} b", {"formats": []}),
    (f"a {KEY} b", "a ******************** b", {"formats": ["aws"]}),
])
def test_formats(text, expected, kwargs):
    assert masked(text, **kwargs) == expected


# Secrets that used to pass in clear, and the near misses beside them that
# must stay as they are.
@pytest.mark.parametrize("text, expected", [
    # URL passwords holding a byte that ends an authority.
    ("postgres://ann:pa/ss@db/app", "postgres://ann:*****@db/app"),
    ("https://bob:se?cret@host", "https://bob:*******@host"),
    ("mysql://u:p#w@h", "mysql://u:***@h"),
    ("postgres://ann:pa ss@db/app", "postgres://ann:*****@db/app"),
    ("redis://:a/b?c@cache:6379/0", "redis://:*****@cache:6379/0"),
    ("'postgres://ann:pa/ss@x@db/app'", "'postgres://ann:*******@db/app'"),  # to the stretch's last '@'
    ("http://host:8080/path/@user", "http://host:8080/path/@user"),            # a port
    ("mongodb://h1:27017,h2:27017/db by admin@example.com", "mongodb://h1:27017,h2:27017/db by admin@example.com"),
    ("https://example.com/a?b=c@d", "https://example.com/a?b=c@d"),            # no ':'
    ("git@github.com:org/repo", "git@github.com:org/repo"),
    ("https://host:443/reset?email=bob@example.com", "https://host:443/reset?email=bob@example.com"),
    ("http://[::1]/x@host", "http://[::1]/x@host"),                            # an IPv6 host
    ("http://h:x/@scope/pkg", "http://h:x/@scope/pkg"),                        # '@' after '/'
    ("http://u:p/w@ host", "http://u:p/w@ host"),                              # no host after it
    ('a://u:p w"@h', 'a://u:p w"@h'),                                          # a quote ends the search
    ("a://u:p/w\n@host", "a://u:p/w\n@host"),                                  # so does a line break
    ("a://u:p/w b://h@x", "a://u:p/w b://h@x"),                                # and another URL
    # Digest.
    ('Authorization: Digest username="ann", realm="x", nonce="dcd98b71", response="6629fae49393a05397450978507c4ef1"',
     'Authorization: Digest username="ann", realm="x", nonce="dcd98b71", response="' + "*" * 32 + '"'),
    ('Digest username="a\\"b", password="s3 cr,et", realm="x"', 'Digest username="a\\"b", password="********", realm="x"'),
    ("digest username=ann,RESPONSE=abc123 qop=auth", "digest username=ann,RESPONSE=****** qop=auth"),
    ('Digest username="ann", response="6629fae4', 'Digest username="ann", response="********'),  # cut short
    ('WWW-Authenticate: Digest realm="x", nonce="abc", qop="auth"',
     'WWW-Authenticate: Digest realm="x", nonce="abc", qop="auth"'),
    ("Digest of changes: response=ok", "Digest of changes: response=ok"),
    ('Digests response="abc123"', 'Digests response="abc123"'),
    ('Digest a="digest password=x" b=1', 'Digest a="digest password=x" b=1'),  # inside a value
    # API key and token headers and parameters.
    ("X-Api-Key: 8f2b41c07d9e4a6b", "X-Api-Key: ****************"),
    ("Api-Key:8f2b41c07d9e4a6b", "Api-Key:****************"),
    ("X-Auth-Token: abc123def456ghi", "X-Auth-Token: ***************"),
    ("GET /v1/find?apikey=abc123def456&q=1", "GET /v1/find?apikey=************&q=1"),
    ("{'x-api-key': 'sk-Abc123def456'}", "{'x-api-key': '***************'}"),
    ('{"apiKey" : "AbCdEf123456"}', '{"apiKey" : "************"}'),
    ("OPENAI_API_KEY=sk-proj-abc123DEF456", "OPENAI_API_KEY=********************"),
    ("the api key: see docs", "the api key: see docs"),
    ("api_key: see the docs", "api_key: see the docs"),
    ("api_key=None auth_token: expired", "api_key=None auth_token: expired"),
    ("apikeys: 8f2b41c07d9e4a6b", "apikeys: ****************"),                  # plural names
    ("api_keys=8f2b41c07d9e4a6b&x", "api_keys=****************&x"),
    ("Auth-Tokens: abc123def456ghi", "Auth-Tokens: ***************"),
    # OAuth's and other credentials' names in query strings, forms and log lines.
    ("GET /cb?access_token=ya29.a0AfH6SMBx1234&x=1", "GET /cb?access_token=*******************&x=1"),
    ("POST grant_type=refresh_token&refresh_token=1//0gAbc123-def&client_id=app",
     "POST grant_type=refresh_token&refresh_token=***************&client_id=app"),
    ("client_id=app&client_secret=abc123def456ghi", "client_id=app&client_secret=***************"),
    ("oauth_token=abc123DEF456ghi&oauth_verifier=x", "oauth_token=***************&oauth_verifier=x"),
    ("X-Access-Token: 8f2b41c07d9e4a6b", "X-Access-Token: ****************"),
    ("auth ok clientSecret = 's3cr3t-value'", "auth ok clientSecret = '************'"),
    ("CLIENT_SECRET=Xy9-abc_123456", "CLIENT_SECRET=**************"),
    ("{'refreshToken': 'Ab12cdEF34'}", "{'refreshToken': '**********'}"),
    ("AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "AWS_SECRET_ACCESS_KEY=" + "*" * 40),
    ("the access token expired", "the access token expired"),                     # prose
    ("refresh token rotation", "refresh token rotation"),
    ("access_token: expired", "access_token: expired"),                           # no credential
    ("client_secret=None", "client_secret=None"),
    ("xaccess_token=abc123def456", "xaccess_token=abc123def456"),                 # a longer word
    ("client_key=abc123def456", "client_key=abc123def456"),                       # no such name
    ("oauth2_token=abc123def456", "oauth2_token=abc123def456"),
    ("access_token_ttl=3600s", "access_token_ttl=3600s"),
    ("client secret: abc123def456", "client secret: abc123def456"),
    ("rapidapi-key: 8f2b41c07d9e4a6b", "rapidapi-key: 8f2b41c07d9e4a6b"),
    ("api-key: abcdefghijk", "api-key: abcdefghijk"),                              # a word
    # After a name, a value runs to its end, '=' inside it or not; after
    # Bearer, an '=' followed by more is a parameter, no credential.
    ("GET /x?api_key=abcdefgh1=y&x=1", "GET /x?api_key=***********&x=1"),
    ("api_key=abc%3Ddef12345", "api_key=**************"),
    ("api_key=abcdefgh1%2Bx=y z", "api_key=*************** z"),
    ("X-Api-Key: v1=Ab12cd34", "X-Api-Key: ***********"),
    ("api_key=a=b=c=d=e", "api_key=*********"),
    ("api_key=api_key=abcdefgh1=", "api_key=******************"),
    ("api_key=ab=cd", "api_key=ab=cd"),                                            # too short
    ("Authorization: Bearer abcdefgh1=y", "Authorization: Bearer abcdefgh1=y"),
    ('WWW-Authenticate: Bearer realm="api", error="invalid_token"',
     'WWW-Authenticate: Bearer realm="api", error="invalid_token"'),
    # curl's user options.
    ("curl -u ann:pw-secret https://x", "curl -u ann:********* https://x"),
    ("curl --user ann:pw-secret https://x", "curl --user ann:********* https://x"),
    ("curl -uann:pw-secret https://x", "curl -uann:********* https://x"),
    ("curl -s -X POST -u 'ann:p w' https://x", "curl -s -X POST -u 'ann:***' https://x"),
    ("curl -U proxy:pp --proxy-user=a:b x", "curl -U proxy:** --proxy-user=a:* x"),
    ("/usr/bin/curl -u :tok-123 x", "/usr/bin/curl -u :******* x"),
    ("the curl -u flag takes user:password", "the curl -u flag takes user:password"),
    ("docker run -u 1000:1000 img", "docker run -u 1000:1000 img"),
    ("sudo -u root:wheel curl x", "sudo -u root:wheel curl x"),
    ("curl -u ann https://x", "curl -u ann https://x"),
    ("libcurl -u a:b", "libcurl -u a:b"),
    ("curl x\n -u a:b", "curl x\n -u a:b"),
    # Bundles of short options closed by -u or -U, as curl reads them.
    ("curl -su ann:pw-secret https://x", "curl -su ann:********* https://x"),
    ("curl -ku ann:pw-secret https://x", "curl -ku ann:********* https://x"),
    ("curl -sSu u:p4ss https://x", "curl -sSu u:**** https://x"),
    ("curl -sSkU proxy:pp -L x", "curl -sSkU proxy:** -L x"),
    ("curl -su:pass https://x", "curl -su:**** https://x"),                       # the rest of the bundle
    ("curl -#vuann:pw x", "curl -#vuann:** x"),
    ("curl -sXu a:b x", "curl -sXu a:b x"),                                         # -X takes "u"
    ("curl -ou:x a:b", "curl -ou:x a:b"),                                           # -o takes "u:x"
    ("curl -s u:p x", "curl -s u:p x"),
    ("ls -su a:b", "ls -su a:b"),
    # A number after the ':' that no port can have is a password's start.
    ("postgres://u:99999/x@h/db", "postgres://u:*******@h/db"),
    ("postgres://u:1234567/x?y@h/db", "postgres://u:" + "*" * 11 + "@h/db"),
    ("http://h:65535/x@y", "http://h:65535/x@y"),
    ("http://host:8080/users/bob@example.com", "http://host:8080/users/bob@example.com"),
    ("http://h:000080/x@y", "http://h:000080/x@y"),                                # leading zeros
    ("postgres://u:123/x@h/db", "postgres://u:123/x@h/db"),                        # reads as a port
    # A URL or a form body encoded once more: the name's '=' or ':' is %3D or
    # %3A, and the value ends at %26 (an encoded '&') as at '&'.
    ("redirect=https%3A%2F%2Fx%2Fcb%3Faccess_token%3Dya29.a0AfH6SMBx1234%26state%3Dab",
     "redirect=https%3A%2F%2Fx%2Fcb%3Faccess_token%3D*******************%26state%3Dab"),
    ("body=client_secret%3Dabc123def456ghi%26grant_type%3Dx", "body=client_secret%3D***************%26grant_type%3Dx"),
    ("next=%2Fcb%26api_key%3d8f2b41c07d9e4a6b", "next=%2Fcb%26api_key%3d****************"),
    ("X-Api-Key%3A8f2b41c07d9e4a6b", "X-Api-Key%3A****************"),
    ("q=refresh_token%3A%20abc", "q=refresh_token%3A%20abc"),                      # %20 ends it: too short
    # A value holding escapes ('+', '/' and '=' of base64, encoded) is read whole.
    ("GET /cb?access_token=ya29.a0AfH6SM%2Bxyz%2Fw%3D%3D&x=1", "GET /cb?access_token=" + "*" * 29 + "&x=1"),
    ("api_key=ab%2Bcdef%2F12%26x", "api_key=**************%26x"),
    ("r=%3Faccess_token%3Dya29%252Babc123%26s", "r=%3Faccess_token%3D" + "*" * 15 + "%26s"),  # encoded twice inside
    ("Authorization: Bearer abc123def%2B%3D", "Authorization: Bearer ***************"),
    # URL credentials encoded once more; the password ends at the last %40.
    ("u=https%3A%2F%2Fann%3AXk9-hunter2%40db%2Fapp", "u=https%3A%2F%2Fann%3A***********%40db%2Fapp"),
    ("u=https%3a%2f%2fann%3ap%40ss%40db%3A5432%2Fapp", "u=https%3a%2f%2fann%3a******%40db%3A5432%2Fapp"),
    ("u=redis%3A%2F%2F%3As3cr3t%40cache&x=1", "u=redis%3A%2F%2F%3A******%40cache&x=1"),
    ("u=https%3A%2F%2Fann%40corp%3Ap%C3%A9ss%40db", "u=https%3A%2F%2Fann%40corp%3A*********%40db"),
])
def test_shapes_that_used_to_pass_in_clear(text, expected):
    d = Detector()
    assert d.mask(text) == expected
    assert d.mask(text.encode()) == expected.encode()
    masker = d.masker()
    assert masker.feed(text.encode()) + masker.finish() == expected.encode()


@pytest.mark.parametrize("text", [
    # A port, a path, then an e-mail-like '@' further on: nothing is masked.
    "http://host:8080/users/bob@example.com",
    "http://host:8080/a admin@x",
    "see http://10.0.0.1:8080/x?u=admin@x.com",
    "http://h.example.com:65535/p/q admin@x.com",
    "http://host:0/#admin@x",
    "u=http%3A%2F%2Fhost%3A8080%2Fusers%2Fadmin%40x.com",
    "u=http%3A%2F%2Fhost%3A8080%3Fu%3Dadmin%40x.com",
    "u=http%3A%2F%2Fhost%3A8080%20admin%40x.com",
    # Encoded shapes that carry no credential.
    "u=http%3A%2F%2Fadmin%40host%3A8080",                     # a user, no password
    "u=https%3A%2F%2Fhost%2Fa%3Ab%40c",                       # ':' and '@' in the path
    "u=https%3A%2Fhost%3Ab%40c",                              # not "://"
    "u=%3A%2F%2Fu%3Ap%40h",                                   # no scheme
    "u=https%3A%2F%2Fu%3A%40h",                               # an empty password
    "x%3Daccess_token%3Dnone",                                # a word
    "access_token%3E8f2b41c07d9e4a6b",                        # no ':' or '='
    "access_token%253D8f2b41c07d9e4a6b",                      # encoded twice: not read
    "xaccess_token%3D8f2b41c07d9e4a6b",                       # a longer word
    "api_key=abcdefgh%",                                      # no escape: too short before it
    "api_key= ========",                                      # padding alone
])
def test_near_misses_mask_nothing(text):
    d = Detector(formats=["all", "card"])
    assert d.find(text) == []
    assert d.find(text.encode()) == []
    assert model.find(text, FORMATS)[0] == []


def test_a_url_password_holding_at_signs_is_masked_to_the_last_one():
    # Nothing of the password is left, whichever '@' of it a reader takes
    # for the end.
    for text in ["https://user:p@ss@host/", "https://user:p@ss@host/x@y", "https://user:p@s@s@host:8080/a@b",
                 "postgres://u:p@ss/x@db/app", "u=https%3A%2F%2Fuser%3Ap%40ss%40host%2Fx%40y"]:
        out = masked(text)
        password = "p@ss" if "%" not in text else "p%40ss"
        assert password not in out and "p@s" not in out and "ss@" not in out, out
        assert "host" in out or "db" in out, out


# Texts built so that a check which reads again what an earlier candidate
# read takes quadratic time: every place is a candidate, and each would
# read on to the end of the line (another URL's password search, curl's
# options, Digest's parameters, a header's credential).
HOSTILE = {
    "colons": ":",
    "at signs": "@",
    "api key headers": "Api-Key:",
    "api key values": "x-api-key=a",
    "urls cut short": "a://b:c/d ",
    "digest values in values": 'Digest a=", digest b=", c=", ',
    "digest unclosed": 'digest a="x',
    "curls": "curl -u ",
    "curl quotes": "curl -u 'a:",
    "curl bundles": "curl -sSku ",
    "curl bundled values": "curl -su:",
    "curl flag runs": "curl -sssssssskkkkkk",
    "access tokens": "access_token=",
    "oauth tokens": "oauth_token:a",
    "client secrets": "client_secret='x9",
    "refresh tokens": "refresh_tokens=",
    "urls past ports": "a://b:99999/d ",
    "encoded access tokens": "access_token%3D",
    "encoded equals": "%3D",
    "encoded at signs": "%40",
    "encoded urls": "a%3A%2F%2Fu%3A",
    "encoded urls with at signs": "a%3A%2F%2Fu%3Ap%40",
    "escaped credentials": "api_key=a%2B",
    "encoded names in values": "%3Faccess_token%3Da%2B",
    "escape starts": "%2",
    "values with equals": "api_key=a1=",
    "values with encoded equals": "api_key=a%3D",
}


@pytest.mark.parametrize("unit", HOSTILE.values(), ids=list(HOSTILE))
def test_hostile_texts_are_masked_as_the_model_says(unit):
    text = unit * (300 // len(unit)) + "x"
    want, _ = model.find(text, FORMATS)
    assert [tuple(s) for s in Detector(formats=["all", "card"]).find(text)] == want


def test_hostile_texts_take_linear_time():
    """2 MB of each, as str and as UTF-8: a few hundredths of a second each
    when every place is read a bounded number of times, many minutes if a
    check rescans. Run in a subprocess with a timeout, so a rescan fails
    rather than hangs."""
    script = f"""
from velmora.detect import Detector
d = Detector(formats=["all", "card"])
for unit in {list(HOSTILE.values())!r}:
    text = unit * ((2 << 20) // len(unit))
    d.mask(text)
    d.mask(text.encode())
    m = d.masker()
    m.feed(text.encode())
    m.finish()
print("ok")
"""
    proc = subprocess.run([sys.executable, "-c", script], check=False, capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stdout) == (0, "ok\n"), proc.stderr[-3000:]


def test_a_private_key_block_is_masked_line_by_line():
    text = f"key:\n{PEM}\nafter"
    lines = masked(text).split("\n")
    assert lines[0] == "key:" and lines[-1] == "after"
    assert all(set(line) == {"*"} for line in lines[1:-1])
    assert [len(line) for line in lines] == [len(line) for line in text.split("\n")]
    # Without its END line, the block runs to the end of the text.
    cut = masked("x " + PEM[:40] + "\r\nmore")
    assert cut == "x " + "*" * 31 + "\n" + "*" * 8 + "\r\n****"
    # keep_last keeps nothing of a key.
    assert set(Detector(keep_last=4).mask(PEM)) <= {"*", "\n"}
    assert masked("-----BEGIN PUBLIC KEY-----\nabc") == "-----BEGIN PUBLIC KEY-----\nabc"


def test_spans_say_what_found_them():
    d = Detector(["hunter2hunter2"])
    text = f"{KEY} postgres://a:hunter2hunter2@h"
    assert d.find(text) == [(0, 20, ("aws",)), (34, 48, ("url-credentials", "value"))]
    assert d.find(text.encode()) == d.find(text)
    assert d.find("nothing here") == []


@pytest.mark.parametrize("policy, expected", [
    ({}, "id ******************** ok"),
    ({"mask": "[Filtered]"}, "id [Filtered] ok"),
    ({"mask": ""}, "id  ok"),
    ({"mask": "🔒"}, "id 🔒 ok"),
    ({"keep_last": 4}, "id ****************MNOP ok"),
    ({"keep_last": 40}, "id ******************** ok"),
])
def test_mask_policies(policy, expected):
    d = Detector(**policy)
    assert d.mask(f"id {KEY} ok") == expected
    assert d.mask(f"id {KEY} ok".encode()) == expected.encode()
    assert d.mask(bytearray(f"id {KEY} ok".encode())) == expected.encode()
    assert d.mask(memoryview(f"id {KEY} ok".encode())) == expected.encode()


def test_touching_and_overlapping_spans_merge_before_a_fixed_mask():
    d = Detector(["abcdef", "defghi", "jklmn"], mask="#")
    assert d.mask("xabcdefghijklmny") == "x#y"
    assert d.find("abcdefghi jklmn") == [(0, 9, ("value",)), (10, 15, ("value",))]


def test_results_keep_the_smallest_str_kind():
    d = Detector(["é€😀xy"])
    out = d.mask("a é€😀xy b")
    assert out == "a ***** b" and out.isascii()
    assert Detector(["€€€€€"], mask="😀").mask("€€€€€") == "😀"


# ---- Registered values -------------------------------------------------------


def test_values_are_added_discarded_and_counted():
    d = Detector(["first-secret"])
    d.add("second-secret")
    d.update(["third-secret", "first-secret"])
    assert len(d) == 3
    assert d.mask("first-secret second-secret third-secret") == "*" * 12 + " " + "*" * 13 + " " + "*" * 12
    d.discard("second-secret")
    d.discard("never-added")
    d.discard(42)
    assert len(d) == 2 and d.mask("second-secret") == "second-secret"
    d.clear()
    assert len(d) == 0 and d.mask("first-secret") == "first-secret"


def test_a_value_with_line_breaks_is_matched_line_by_line():
    d = Detector(["line-one-secret\r\nab\nline-two-secret"])
    assert d.mask("x line-two-secret y line-one-secret ab") == "x *************** y *************** ab"
    with pytest.raises(ValueError, match="no line of min_length=5"):
        d.add("ab\ncd\n\n")


SECRET = "hunter"  # the value every refusal below must keep out of sight


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.add("abcd"), ValueError, "shorter than min_length=5"),
    (lambda d: d.add("PassWord"), ValueError, "common word"),
    (lambda d: d.add("localhost"), ValueError, "common word"),
    (lambda d: d.add("hunter-corp"), ValueError, "common word"),  # an extra word, any case
    (lambda d: d.add(b"hunter2hunter2"), TypeError, "must be str, not bytes"),
    (lambda d: d.update(["hunter2hunter2", "abc"]), ValueError, "values item 1: a secret value shorter"),
    (lambda d: d.update("hunter2hunter2"), TypeError, "not a single str"),
    (lambda d: d.update([SECRET * 3, 7]), TypeError, "must be str, not int"),
])
def test_refused_values_leave_the_detector_unchanged_and_unseen(call, error, message):
    d = Detector(["kept-secret"], never_mask=["HUNTER-CORP"])
    with pytest.raises(error, match=message) as info:
        call(d)
    assert SECRET not in str(info.value) and "abcd" not in str(info.value)
    assert SECRET not in repr(d) and len(d) == 1
    assert d.mask("hunter2hunter2 kept-secret") == "hunter2hunter2 ***********"


def test_min_length_and_never_mask_can_be_changed():
    assert Detector(["abcd"], min_length=4).mask("xabcdx") == "x****x"
    d = Detector(never_mask=["Hunter2Hunter2"])
    assert "hunter2hunter2" in d.never_mask and DEFAULT_NEVER_MASK < d.never_mask
    with pytest.raises(ValueError, match="common word"):
        d.add("HUNTER2HUNTER2")


def test_a_str_subclass_value_is_copied_and_its_methods_never_called():
    calls = []

    class Loud(str):
        def __eq__(self, other):
            calls.append("eq")
            return str.__eq__(self, other)

        def __hash__(self):
            calls.append("hash")
            return str.__hash__(self)

        def casefold(self):
            calls.append("casefold")
            return "x"

    d = Detector([Loud("loud-secret")])
    d.discard(Loud("other-secret"))
    assert d.mask(Loud("a loud-secret")) == "a ***********"
    assert calls == []


def test_values_never_show_in_repr_or_pickle_free_places():
    d = Detector(["s3cr3t-value"], never_mask=["corp"], keep_last=2)
    assert repr(d) == ("Detector(<1 value>, formats=" + repr(DEFAULT_FORMATS)
                       + ", min_length=5, never_mask=('corp',), keep_last=2)")
    assert "s3cr3t" not in repr(d) and "s3cr3t" not in str(d) and "s3cr3t" not in repr(d.masker())


# ---- Configuration -------------------------------------------------------------


@pytest.mark.parametrize("kwargs, error, message", [
    ({"formats": "aws"}, TypeError, "not a single str"),
    ({"formats": ["aws", "nope"]}, ValueError, "unknown format 'nope'"),
    ({"formats": [1]}, TypeError, "format names must be str"),
    ({"min_length": 3}, ValueError, "at least 4"),
    ({"min_length": True}, TypeError, "must be an int"),
    ({"min_length": 2**70}, OverflowError, None),
    ({"mask": 3}, TypeError, "mask must be a str"),
    ({"mask": "\ud800"}, UnicodeEncodeError, None),
    ({"keep_last": 0}, ValueError, "positive"),
    ({"keep_last": "2"}, TypeError, "keep_last must be an int"),
    ({"mask": "x", "keep_last": 2}, ValueError, "cannot be combined"),
    ({"never_mask": "word"}, TypeError, "not a single str"),
    ({"never_mask": [b"word"]}, TypeError, "never_mask words must be str"),
    ({"values": ["ok-value", "no"]}, ValueError, "values item 1"),
])
def test_bad_arguments(kwargs, error, message):
    with pytest.raises(error, match=message):
        Detector(**kwargs)


def test_configuration_reads_back():
    assert Detector().formats == DEFAULT_FORMATS and "card" not in DEFAULT_FORMATS
    assert Detector(formats=["card", "all"]).formats == FORMATS
    assert Detector(formats=[]).formats == ()
    d = Detector(min_length=7, mask="[x]")
    assert (d.min_length, d.mask_text, d.keep_last) == (7, "[x]", None)
    assert Detector(keep_last=3).keep_last == 3
    with pytest.raises(AttributeError):
        d.min_length = 5
    with pytest.raises(TypeError):
        type("Sub", (Detector,), {})
    with pytest.raises(TypeError):
        TextMasker()


def test_scans_refuse_what_is_not_text():
    d = Detector()
    for call in (d.find, d.mask, d.masker().feed):
        with pytest.raises(TypeError, match="str or a bytes-like object"):
            call(12)
    with pytest.raises(TypeError):
        d.masker().feed("a str")


# ---- Pickling -------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_with_its_values(protocol):
    d = Detector(["value-one", "value-two\nline-three"], formats=["jwt", "card"], min_length=6,
                 never_mask=["corp"], mask="[x]")
    back = pickle.loads(pickle.dumps(d, protocol))
    assert repr(back) == repr(d) and len(back) == 2
    text = "value-two line-three 4242424242424242 value-one"
    assert back.mask(text) == d.mask(text) == "[x] [x] [x] [x]"
    back.add("value-four")
    assert len(d) == 2  # independent


def test_copies_are_independent_and_a_doctored_pickle_is_refused():
    d = Detector(["value-one"], keep_last=2)
    for other in (copy.copy(d), copy.deepcopy(d)):
        other.discard("value-one")
        assert len(d) == 1 and other.keep_last == 2
    reducer, args = d.__reduce__()
    with pytest.raises(ValueError, match="shorter than min_length"):
        reducer(["ab"], *args[1:])


# ---- Streams ----------------------------------------------------------------------


def test_the_masker_streams_lines_byte_faithfully():
    d = Detector(["hunter2hunter2"])
    masker = d.masker()
    assert masker.detector is d
    assert masker.feed(b"first hunter2hun") == b""
    assert masker.feed(b"ter2 line\r\n\xff\xfe invalid utf-8 ") == b"first ************** line\r\n"
    assert masker.feed(PEM.encode()[:20]) == b""
    assert masker.feed(PEM.encode()[20:40]) == b"\xff\xfe invalid utf-8 " + b"*" * 31 + b"\n"
    assert masker.feed(b"\nrest\n") == b"*" * 8 + b"\n" + b"****\n"  # no END line yet
    assert masker.feed(b"still key\n-----END PRIVATE KEY----- after\n") == (
        b"*********\n" + b"*" * 25 + b" after\n")
    assert masker.feed(b"tail hunter2hunter2") == b""
    assert masker.finish() == b"tail **************"
    assert masker.finish() == b""


def test_a_long_line_without_a_break_waits_whole():
    masker = Detector(["hunter2hunter2"]).masker()
    chunk = b"x" * 100_000
    assert masker.feed(chunk + b"hunter2") == b""
    assert masker.feed(b"hunter2" + chunk + b"\n") == chunk + b"*" * 14 + chunk + b"\n"


# ---- Memory -------------------------------------------------------------------------


def test_no_leaks():
    d = Detector(["hunter2hunter2", "é€😀xy"], formats=["all", "card"])
    text = f"a {KEY} hunter2hunter2 é€😀xy {JWT} 4242424242424242 " * 3
    data = text.encode()

    def scans():
        d.find(text)
        d.find(data)
        d.mask(text)
        d.mask("nothing")
        d.mask(data)
        m = d.masker()
        m.feed(data + b"\n" + data)
        m.finish()

    def values():
        d.add("another-secret")
        d.discard("another-secret")
        d.update(["x-secret-1", "x-secret-2"])
        d.mask(text)
        d.discard("x-secret-1")
        d.discard("x-secret-2")
        pickle.loads(pickle.dumps(d))
        repr(d)

    def errors():
        for call in (lambda: d.add("abc"), lambda: d.update(["fine-one", 3]), lambda: Detector(formats=["x"]),
                     lambda: d.find(3), lambda: d.add("password")):
            try:
                call()
            except (TypeError, ValueError):
                pass

    for operation in (scans, values, errors):
        assert_no_leak(operation, repeat=300)


def test_ten_thousand_single_adds_compile_once():
    d = Detector(formats=[])
    values = [f"secret-{i:06d}" for i in range(10_000)]
    for v in values:
        d.add(v)
    text = " ".join(values[::997])
    assert d.mask(text) == re.sub(r"\S", "*", text)
