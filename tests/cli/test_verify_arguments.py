"""verify's command line, refused before the instrument starts: the patch sets (a user file's
malformed line named with its field), the target, the tolerance, the run file and --resume."""
import pytest

from conftest import run


def refused(tmp_path, *args):
    result = run("--sim", "steady-white", "verify", *args, cwd=tmp_path)
    assert result.returncode == 2, (args, result.stdout, result.stderr)
    assert not list(tmp_path.glob("verify-*.ndjson")), "nothing measured, no run file"
    return result.stderr


CASES = [
    (["--patches", "greyscale:1"], "greyscale:N takes N from 2 to 256"),
    (["--patches", "rainbow"], "no patch set 'rainbow'"),
    (["--patches", "primaries,primaries"], "names primaries twice"),
    (["--target-space", "prophoto"], "--target-space must be srgb|rec709"),
    (["--eotf", "2.2.2"], "--eotf must be"),
    (["--white", "D93"], "--white must be D65, D50, x,y, a colour temperature"),
    (["--white", "3000K"], "--white must be D65"),
    (["--luminance", "-5"], "--luminance"),
    (["--tolerance", "avg=1,mean=2"], "--tolerance takes avg=A,max=M[,gamma=G]"),
    (["--tolerance", "avg=1,avg=2"], "gives avg twice"),
    (["--order", "random"], "--order must be kept or luminance"),
    (["--drift-check", "0"], "--drift-check"),
    (["--retake", "3"], "--retake requires --resume"),
    (["--resume", "nowhere.ndjson"], "no run file nowhere.ndjson"),
    (["--resume", "x.ndjson", "--patches", "primaries"], "excludes"),
    (["--settle", "soon"], "--settle"),
    (["--curves", "nowhere.cal"], "nowhere.cal"),
    (["--resume", "x.ndjson", "--curves", "d.cal"], "excludes"),
    (["--profile", "nowhere.icc"], "nowhere.icc"),
    (["--resume", "x.ndjson", "--profile", "d.icc"], "excludes"),
    (["--profile", "d.icc", "--target-space", "rec709"],
     "--profile is the target: each patch is compared with what the profile predicts, so "
     "--target-space, --eotf and --white do not go with it"),
    (["--profile", "d.icc", "--eotf", "2.4"], "do not go with it"),
    (["--profile", "d.icc", "--white", "D50"], "do not go with it"),
]


@pytest.mark.parametrize("args,message", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_refused_with_the_reason(tmp_path, args, message):
    assert message in refused(tmp_path, *args)


def test_a_malformed_patch_file_is_named_with_its_line_and_field(tmp_path):
    patches = tmp_path / "mine.csv"
    patches.write_text("# source: the lab\nR,G,B,name\n255,0,0,red\n12,300,4,too green\n")
    message = refused(tmp_path, "--patches", f"primaries,{patches}")
    assert f"{patches}: line 4, field 2: '300' is above 255 (G)" in message


def test_an_existing_run_file_is_never_overwritten(tmp_path):
    existing = tmp_path / "run.ndjson"
    existing.write_text("kept\n")
    assert "exists" in refused(tmp_path, "--run", existing)
    assert existing.read_text() == "kept\n"


def test_a_malformed_curves_file_is_named_with_its_line(tmp_path):
    curves = tmp_path / "display.cal"
    curves.write_text("tqsense calibration curves\n0 0 0 0\n0.5 0.5 1.5 0.5\n1 1 1 1\n")
    message = refused(tmp_path, "--curves", curves)
    assert f"--curves {curves}: line 3: every number lies from 0 to 1" in message
