"""`velmora --text` and the detection flags as a person meets them: files,
pipes fed slowly, a terminal, signals, huge and malformed input, and
errors that never show a secret. Every run is its own process."""

import os
import random
import shlex
import signal
import subprocess

import pytest

from test_cli import console_script, velmora, write
from test_cli_text import directory_listing, open_files_of, run_on_terminal, start, wait_for
from velmora.detect import Detector

KEY = "AKIA" + "ABCDEFGHIJKLMNOP"
PEM = ("-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAx9Wq\r\nqdi2c3cAbCdEf==\n"
       "-----END RSA PRIVATE KEY-----\n")
SECRET = "hunter2-corp-db"


def secrets_file(tmp_path, *values, name="secrets.txt"):
    path = tmp_path / name
    path.write_bytes("".join(value + "\n" for value in values).encode())
    return path


def masked(data, values=(), formats=("all",)):
    """What --text must write: the whole input masked at once."""
    return Detector(values, formats=list(formats)).mask(data)


def log_text(seed, lines):
    """A log of mixed lines with planted secrets, CRLF and LF line ends,
    invalid UTF-8, non-ASCII neighbours and PEM blocks."""
    rng = random.Random(seed)
    pieces = [
        lambda: f"connecting to postgres://app:{SECRET}@db:5432/main".encode(),
        lambda: f"aws key={KEY} region=eu".encode(),
        lambda: b"plain line with nothing in it " + str(rng.random()).encode(),
        lambda: "é€ " .encode() + KEY.encode() + " 😀".encode(),
        lambda: b"\xff\xfe broken \xc3 bytes " + SECRET.encode() + b"\xe2\x82",
        lambda: b"Authorization: Bearer abcDEF0123456789xyz",
        lambda: PEM.encode().rstrip(b"\n"),
        lambda: b"",
    ]
    out = []
    for _ in range(lines):
        out.append(rng.choice(pieces)() + rng.choice([b"\n", b"\r\n"]))
    return b"".join(out)


def test_text_equals_masking_the_whole_file_at_once(tmp_path):
    data = log_text(1, 3000)
    (tmp_path / "app.log").write_bytes(data + b"last line " + KEY.encode())  # no final line break
    secrets_file(tmp_path, SECRET)
    proc = subprocess.run([*console_script(), "--text", "--detect", "all", "--secrets-file", "secrets.txt", "app.log"],
                          cwd=tmp_path, capture_output=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    expected = masked(data + b"last line " + KEY.encode(), [SECRET])
    assert proc.stdout == expected
    assert SECRET.encode() not in proc.stdout and KEY.encode() not in proc.stdout
    assert b"MIIEpAIBAAKCAQEAx9Wq" not in proc.stdout
    # Everything outside the spans is the input's: same length line by line
    # with a '*' mask, and the bad bytes and line ends kept.
    assert [len(line) for line in proc.stdout.split(b"\n")] == \
        [len(line) for line in (data + b"last line " + KEY.encode()).split(b"\n")]
    assert proc.stdout.count(b"\xff\xfe broken \xc3 bytes ") == data.count(b"\xff\xfe broken \xc3 bytes ")


def test_a_private_key_across_read_blocks_and_a_huge_line(tmp_path):
    # The block is 1 MiB: the PEM block straddles its end, and one line is
    # longer than a block.
    head = b"x" * ((1 << 20) - 40) + b"\n"
    huge = b"y" * (3 << 20) + b" " + KEY.encode() + b"\n"
    data = head + PEM.encode() + huge + b"after\n"
    (tmp_path / "big.log").write_bytes(data)
    proc = subprocess.run([*console_script(), "--text", "--detect", "private-key", "--detect", "aws", "-o", "out.log",
                           "big.log"], cwd=tmp_path, capture_output=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, b"")
    out = (tmp_path / "out.log").read_bytes()
    assert out == masked(data, formats=["private-key", "aws"])
    assert b"PRIVATE KEY" not in out and KEY.encode() not in out and out.endswith(b"*\nafter\n")


def test_a_pipe_fed_slowly_from_a_terminal(tmp_path):
    # Each piece cuts a line, a secret, or the PEM block in two.
    data = f"a {KEY[:7]}".encode(), f"{KEY[7:]} b\r\n{PEM[:20]}".encode(), f"{PEM[20:]}tail {KEY}".encode()
    secrets_file(tmp_path, SECRET)
    status, out, screen = run_on_terminal(["--text", "--detect", "all", "--secrets-file", "secrets.txt"],
                                          list(data), 0.3, tmp_path)
    assert status == 0, screen
    assert out == masked(b"".join(data), [SECRET])
    assert KEY.encode() not in out and b"BEGIN" not in out


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_leaves_the_previous_output_and_no_process(tmp_path, how):
    work = tmp_path / "work"
    work.mkdir()
    write(work / "out.log", "previous contents")
    proc = start(["--text", "--detect", "aws", "-o", "out.log", "-"], work, stdin=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    proc.stdin.write(f"line {KEY}\n".encode() * 100_000)
    proc.stdin.flush()
    assert wait_for(lambda: any(link.startswith(str(work) + "/#") for link in open_files_of(proc.pid)))
    proc.send_signal(how)
    assert proc.wait(timeout=30) == 128 + how
    assert b"Traceback" not in proc.stderr.read()
    proc.stdin.close()
    assert directory_listing(work) == ["out.log"]
    assert (work / "out.log").read_text() == "previous contents"


def test_a_reader_that_goes_away_ends_the_run_quietly(tmp_path):
    (tmp_path / "big.log").write_bytes(f"{KEY} line\n".encode() * 400_000)
    command = " ".join(shlex.quote(part) for part in console_script())
    proc = subprocess.run(f"{command} --text --detect aws big.log | head -n 2", shell=True, cwd=tmp_path,
                          capture_output=True, timeout=120)
    assert proc.stdout == b"*" * 20 + b" line\n" + b"*" * 20 + b" line\n"
    assert proc.stderr == b""


def test_inputs_start_on_lines_of_their_own_and_secrets_files_are_exact(tmp_path):
    write(tmp_path / "a.log", f"one {KEY}")
    write(tmp_path / "b.log", "two #not-a-comment\n")
    # CRLF, a BOM, a value starting with '#', blank lines and one of spaces.
    (tmp_path / "s.txt").write_bytes(b"\xef\xbb\xbf#not-a-comment\r\n\r\n   \n padded \n")
    code, out, err = velmora("--text", "--secrets-file", "s.txt", "--detect", "aws", "a.log", "b.log", "-",
                             stdin="three  padded  x", cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out == "one " + "*" * 20 + "\ntwo " + "*" * 14 + "\nthree " + "*" * 8 + " x"


@pytest.mark.parametrize("flags, expected", [
    (["--mask", "[S]"], "k=[S] v=[S]."),
    (["--keep-last", "4"], f"k={'*' * 16}MNOP v=*******corp."),
])
def test_mask_flags_apply_to_what_is_found(tmp_path, flags, expected):
    secrets_file(tmp_path, "secret-corp")
    code, out, err = velmora("--text", "--detect", "aws", "--secrets-file", "secrets.txt", *flags,
                             stdin=f"k={KEY} v=secret-corp.", cwd=tmp_path)
    assert (code, out, err) == (0, expected, "")


@pytest.mark.parametrize("args, files, message", [
    (["--text"], {}, "say what to mask in the text: --secrets-file FILE or --detect NAME"),
    (["--text", "--detect", "aws", "--hide", "k", "--lines", "--jobs", "2"], {},
     "--hide, --lines, --jobs cannot be used with --text"),
    (["--text", "--detect", "aws", "--indent", "2"], {}, "--indent cannot be used with --text"),
    (["--text", "--detect", "awz"], {}, "argument --detect: unknown format 'awz' (choose from all, aws,"),
    (["--text", "--detect", "aws", "--min-length", "8"], {}, "--min-length needs --secrets-file"),
    (["--text", "--secrets-file", "s.txt", "--min-length", "3"], {"s.txt": SECRET},
     "argument --min-length: expected a whole number >= 4, got '3'"),
    (["--text", "--secrets-file", "s.txt", "--min-length", "99" * 20], {"s.txt": SECRET}, "--min-length 9999"),
    (["--text", "--secrets-file", "missing.txt"], {}, "cannot read secrets file missing.txt: No such file"),
    (["--text", "--secrets-file", "s.txt"], {"s.txt": "\n  \n"}, "secrets file s.txt holds no value"),
    (["--text", "--secrets-file", "s.txt"], {"s.txt": b"\xffhunter2-corp-db"}, "secrets file s.txt is not UTF-8"),
    (["--text", "--secrets-file", "s.txt"], {"s.txt": f"{SECRET}\nhunt\n"},
     "s.txt:2: a secret value shorter than min_length=5 was refused"),
    (["--text", "--secrets-file", "s.txt", "--min-length", "16"], {"s.txt": f"{SECRET}\n"},
     "s.txt:1: a secret value shorter than min_length=16"),
    (["--text", "--secrets-file", "s.txt"], {"s.txt": "localhost\n"}, "s.txt:1: "),
    (["--lines", "--secrets-file", "s.txt"], {"s.txt": "hunt\n"}, "s.txt:1: a secret value shorter"),
    (["--detect", "aws", "--lines", "--text", "--hide", "x"], {}, "--hide, --lines cannot be used with --text"),
])
def test_usage_errors_are_one_line_and_never_show_a_secret(tmp_path, args, files, message):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    write(tmp_path / "out.log", "kept")
    code, out, err = velmora(*args, "-o", "out.log", stdin=f"{KEY}\n", cwd=tmp_path)
    assert (code, out) == (1 if message.startswith("cannot read") else 2, "")
    assert message in err, err
    assert err.count("velmora:") == 1 and err.splitlines()[-1].startswith("velmora: ")
    assert SECRET not in err and "hunt\n" not in err and "localhost" not in err
    assert (tmp_path / "out.log").read_text() == "kept"
    assert sorted(os.listdir(tmp_path)) == sorted(["out.log", *files])


# ---- The JSON modes -----------------------------------------------------------


def test_json_lines_with_detection_in_threads_equal_one_job_and_the_scanner(tmp_path):
    from velmora.omit import Omitter
    from velmora.scan import scan_lines
    lines = [f'{{"id": {i}, "msg": "conn postgres://u:{SECRET}@db x{i}", "k": "\\u0041KIA{KEY[4:]}", '
             f'"{KEY}": "{"é" * (i % 3)}", "password": "p{i}"}}' for i in range(60_000)]
    lines[500] = "not json"
    data = ("\n".join(lines) + "\n").encode()
    (tmp_path / "in.jsonl").write_bytes(data)
    secrets_file(tmp_path, SECRET)
    runs = [subprocess.run([*console_script(), "--lines", "--skip-invalid", "--hide", "password", "--detect", "all",
                            "--secrets-file", "secrets.txt", "--jobs", str(jobs), *extra, "in.jsonl"],
                           cwd=tmp_path, capture_output=True, timeout=120)
            for jobs, extra in [(1, []), (2, ["--batch-size", "999"])]]
    assert runs[0].returncode == 0 and runs[0].stdout == runs[1].stdout and runs[0].stderr == runs[1].stderr
    expected, errors, _ = scan_lines(Omitter(["password"]), data, skip_invalid=True,
                                     detect=Detector([SECRET], formats=["all"]))
    assert runs[0].stdout == expected and len(errors) == 1
    assert SECRET.encode() not in expected and b'"k": "********************"' in expected
    assert expected.count(KEY.encode()) == 60_000 - 1  # keys stay


def test_a_document_with_detection_and_no_keys(tmp_path):
    write(tmp_path / "doc.json", f'{{"url": "https://ann:{SECRET}@h/x", "n": [1E5, "{KEY}"]}}')
    code, out, err = velmora("--detect", "url-credentials", "--detect", "aws", "--indent", "1", "doc.json",
                             cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out == '{\n "url": "https://ann:' + "*" * 15 + '@h/x",\n "n": [\n  1E5,\n  "' + "*" * 20 + '"\n ]\n}\n'


def test_a_signal_held_while_the_temporary_is_made_finds_its_clean_up_in_place(tmp_path, monkeypatch):
    # Once the named temporary was made under the held signals but its
    # clean-up began only after they were let go: a SIGTERM that waited
    # there (the run was killed as it opened its output) left the file.
    import contextlib
    from velmora.cli import outfile

    class Interrupt(BaseException):
        pass

    monkeypatch.setattr(outfile, "_anonymous_file", lambda directory: None)
    # The first guard is around making the file, the second around putting
    # it in place: a signal delivered as either ends.
    for delivered_at in (1, 2):
        uses = []

        @contextlib.contextmanager
        def delivers_on_release():
            uses.append(1)
            yield
            if len(uses) == delivered_at:
                raise Interrupt

        with pytest.raises(Interrupt):
            with outfile.replacing(str(tmp_path / "out.log"), "out.log", delivers_on_release) as stream:
                stream.write(b"x")
        assert len(uses) == delivered_at
        assert sorted(os.listdir(tmp_path)) == ([] if delivered_at == 1 else ["out.log"])
