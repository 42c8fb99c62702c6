import datetime
import os
import time

import pytest

from quenvar_platform.core import runledger
from quenvar_platform.core.runledger import local_iso, local_zone_name

UTC = datetime.timezone.utc


@pytest.fixture
def host_zone(monkeypatch, tmp_path):
    """Set the process's local zone (TZ) and point the zone files at fixtures."""
    monkeypatch.setattr(runledger, "_ETC_TIMEZONE", str(tmp_path / "timezone"))
    monkeypatch.setattr(runledger, "_ETC_LOCALTIME", str(tmp_path / "localtime"))

    def set_zone(tz):
        if tz is None:
            monkeypatch.delenv("TZ", raising=False)
        else:
            monkeypatch.setenv("TZ", tz)
        time.tzset()

    yield set_zone
    monkeypatch.undo()
    time.tzset()


SUMMER = datetime.datetime(2026, 8, 3, 10, 29, 59, 123456, tzinfo=UTC)
WINTER = datetime.datetime(2026, 1, 15, 12, 0, tzinfo=UTC)


class TestLocalIso:
    def test_london_summer(self, host_zone):
        host_zone("Europe/London")
        assert local_iso(SUMMER) == "2026-08-03T11:29:59.123456+01:00"
        assert local_iso(ts_utc=SUMMER.replace(microsecond=0)) == "2026-08-03T11:29:59+01:00"

    def test_naive_is_taken_as_local_wall_clock(self, host_zone):
        host_zone("America/New_York")
        assert local_iso(datetime.datetime(2026, 1, 15, 9, 30)) == "2026-01-15T09:30:00-05:00"

    def test_historical_offset_with_seconds(self, host_zone):
        host_zone("Europe/Amsterdam")
        assert local_iso(datetime.datetime(1920, 6, 1, 12, 0, tzinfo=UTC)) == "1920-06-01T13:19:32+01:19:32"

    def test_errors(self):
        with pytest.raises(AttributeError):
            local_iso("2026-01-01")
        with pytest.raises(TypeError):
            local_iso()
        with pytest.raises(TypeError):
            local_iso(SUMMER, SUMMER)


class TestZoneLadder:
    def test_tz_wins_whatever_the_files_say(self, host_zone, tmp_path):
        (tmp_path / "timezone").write_text("Europe/Berlin\n")
        host_zone("Europe/London")
        assert local_zone_name() == "Europe/London"

    @pytest.mark.parametrize("tz", [None, "", "Mars/Olympus", " Europe/London"])
    def test_unusable_tz_goes_to_the_zone_file(self, host_zone, tmp_path, tz):
        (tmp_path / "timezone").write_text("  Europe/Berlin\n")
        host_zone(tz)
        assert local_zone_name(WINTER) == "Europe/Berlin"

    def test_zone_link(self, host_zone, tmp_path):
        target = tmp_path / "usr" / "share" / "zoneinfo" / "America" / "New_York"
        target.parent.mkdir(parents=True)
        target.write_bytes(b"TZif")
        os.symlink(target, tmp_path / "localtime")
        host_zone(None)
        assert local_zone_name() == "America/New_York"

    def test_versioned_database_folder(self, host_zone, tmp_path):
        target = tmp_path / "var" / "db" / "timezone" / "tz" / "2024a.1.0" / "zoneinfo" / "Asia" / "Tokyo"
        target.parent.mkdir(parents=True)
        target.write_bytes(b"TZif")
        os.symlink(target, tmp_path / "localtime")
        host_zone(None)
        assert local_zone_name() == "Asia/Tokyo"

    def test_plain_localtime_file_and_unknown_zone_file_fall_to_the_abbreviation(self, host_zone, tmp_path):
        (tmp_path / "localtime").write_bytes(b"TZif")
        (tmp_path / "timezone").write_text("Not/AZone\n")
        host_zone("CET-1CEST,M3.5.0,M10.5.0/3")
        assert local_zone_name(SUMMER) == "CEST"
        assert local_zone_name(WINTER) == "CET"

    def test_undecodable_zone_file_propagates(self, host_zone, tmp_path):
        (tmp_path / "timezone").write_bytes(b"\xff\xfe")
        host_zone(None)
        with pytest.raises(UnicodeDecodeError):
            local_zone_name()

    def test_no_argument_and_none_use_now(self, host_zone):
        host_zone("EST5")
        assert local_zone_name() == local_zone_name(None) == "EST"

    @pytest.mark.parametrize(
        ("offset", "label"),
        [
            (datetime.timedelta(hours=5, minutes=30), "+05:30"),
            (-datetime.timedelta(hours=3, minutes=30), "-03:30"),
            (datetime.timedelta(0), "+00:00"),
            (datetime.timedelta(hours=5, minutes=45, seconds=30), "+05:45"),
            (None, "UTC"),
        ],
    )
    def test_nameless_zone_gives_its_offset(self, host_zone, offset, label):
        class Nameless(datetime.tzinfo):
            def tzname(self, dt):
                return ""

            def utcoffset(self, dt):
                return offset

            def dst(self, dt):
                return None

        class Instant(datetime.datetime):
            def astimezone(self, tz=None):
                return datetime.datetime(2026, 1, 1, tzinfo=Nameless())

        host_zone(None)
        assert local_zone_name(Instant(2026, 1, 1, tzinfo=UTC)) == label

    def test_too_many_arguments(self):
        with pytest.raises(TypeError):
            local_zone_name(SUMMER, SUMMER)
