"""The certbot adapter run as the server runs it ("python3 -I -c <text>"), with stand-ins for
certbot and openssl first on its PATH: request checks in their order, the private file rules,
issuance and renewal with their staging rules, and the provider credentials files."""

import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ZEL_GATE_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
with open(os.path.join(SOURCE, "assets", "acme", "adapter.py"), encoding="utf-8") as f:
    ADAPTER = f.read()
FAKES = os.path.join(HERE, "fake_tools")

SECRET = "c2VjcmV0LXNlY3JldC1zZWNyZXQ="  # 21 bytes
HTTP01 = {"provider": "http01", "certificate_id": "www", "email": "ops@example.com",
          "domains": ["www.example.com"], "agree_tos": True}
RFC2136 = {"certificate_id": "www", "email": "ops@example.com", "domains": ["www.example.com"],
           "agree_tos": True, "dns_server": "192.0.2.53", "key_name": "zelgate", "key_secret": SECRET}
CLOUDFLARE = {"provider": "cloudflare", "certificate_id": "www", "email": "ops@example.com",
              "domains": ["www.example.com"], "agree_tos": True, "api_token": "cf-token_1234"}
OVH = {"provider": "ovh", "certificate_id": "www", "email": "ops@example.com", "domains": ["www.example.com"],
       "agree_tos": True, "application_key": "ak123456", "application_secret": "as123456",
       "consumer_key": "ck123456"}


def with_(base, **changes):
    out = dict(base)
    for key, value in changes.items():
        if value is ...:
            out.pop(key, None)
        else:
            out[key] = value
    return out


class Adapter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.umask(0o077)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zg-adapter-")
        os.chmod(self.root, 0o700)
        self.certs = os.path.join(self.root, "certs")
        os.mkdir(self.certs, 0o700)
        self.log = os.path.join(self.root, "certbot.log")
        self.env = {"PATH": FAKES + ":/usr/bin:/bin", "FAKE_LOG": self.log, "HOME": self.root}

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_adapter(self, request, arguments=None, raw=None, **env):
        data = raw if raw is not None else json.dumps(request).encode()
        run = subprocess.run([sys.executable, "-I", "-c", ADAPTER] + (arguments or ["--cert-dir", self.certs]),
                             input=data, capture_output=True, env=dict(self.env, **env), timeout=60)
        out = run.stdout.decode()
        self.assertLessEqual(out.count("\n"), 1, out)
        return run.returncode, (json.loads(out) if out else None)

    def code(self, request, **env):
        status, reply = self.run_adapter(request, **env)
        if status == 0:
            return "<ok>"
        self.assertEqual(status, 1)
        self.assertEqual(list(reply), ["error"])
        return reply["error"]

    def certbot_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def profile(self, name="staging-www-http01"):
        return os.path.join(self.certs, "acme", name)

    def issue_ok(self, request=HTTP01, **env):
        status, reply = self.run_adapter(request, **env)
        self.assertEqual(status, 0, reply)
        return reply


class ProgramAndValidation(Adapter):
    def test_doctor_reads_and_writes_nothing(self):
        status, reply = self.run_adapter(None, arguments=["--doctor"], raw=b"not read")
        self.assertEqual(status, 0)
        self.assertEqual(reply["providers"], ["cloudflare", "http01", "ovh", "rfc2136"])
        self.assertEqual(reply["certbot"], os.path.join(FAKES, "certbot"))
        self.assertEqual(reply["openssl"], os.path.join(FAKES, "openssl"))
        self.assertEqual(reply["required_plugins"],
                         ["certbot-dns-cloudflare", "certbot-dns-ovh", "certbot-dns-rfc2136"])
        self.assertIs(reply["automatic_renewal"], True)
        self.assertIs(reply["network_checked"], False)
        self.assertEqual(reply["python"], sys.version.split()[0])

    def test_cert_dir_is_required(self):
        run = subprocess.run([sys.executable, "-I", "-c", ADAPTER], input=b"{}", capture_output=True,
                             env=self.env, timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn(b"--cert-dir is required", run.stderr)
        self.assertEqual(run.stdout, b"")

    def test_input_framing(self):
        too_large = json.dumps(with_(HTTP01, email="a" * 16400 + "@example.com")).encode()
        self.assertEqual(self.run_adapter(None, raw=too_large)[1], {"error": "acme.request_too_large"})
        self.assertEqual(self.run_adapter(None, raw=b"{nope")[1], {"error": "acme.local_io_or_json_error"})
        self.assertEqual(self.run_adapter(None, raw=b"\xff\xfe")[1], {"error": "acme.local_io_or_json_error"})
        self.assertEqual(self.run_adapter(None, raw=b"[]")[1], {"error": "acme.invalid_request"})

    def test_issue_request_checks_in_order(self):
        cases = [
            # provider and the member sets
            (with_(HTTP01, provider="HTTP01"), "acme.invalid_provider"),
            (with_(HTTP01, provider=7), "acme.invalid_provider"),
            (with_(RFC2136, api_token="x" * 10), "acme.unknown_field"),
            (with_(HTTP01, action="issue"), "acme.unknown_field"),
            (with_(HTTP01, certificate_id="a.b", domains="x"), "acme.invalid_id"),
            (with_(HTTP01, certificate_id="a" * 65), "acme.invalid_id"),
            (with_(HTTP01, email=...), "acme.invalid_email"),
            (with_(HTTP01, email="ops@example"), "acme.invalid_email"),
            (with_(HTTP01, email="o ps@example.com"), "acme.invalid_email"),
            (with_(HTTP01, email="opś@example.com"), "acme.invalid_email"),
            (with_(HTTP01, domains="www.example.com"), "acme.invalid_domains"),
            (with_(HTTP01, domains=[]), "acme.invalid_domains"),
            (with_(HTTP01, domains=["a%d.example.com" % i for i in range(17)]), "acme.invalid_domains"),
            # the wildcard refusal comes before any name is checked
            (with_(HTTP01, domains=["bad_name.example.com", "*.example.com"]), "acme.http01_no_wildcard"),
            (with_(RFC2136, domains=["*.*.example.com"]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["a..example.com"]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["a_b.example.com"]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["-a.example.com"]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 62]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["localhost"]), "acme.invalid_domain"),
            (with_(RFC2136, domains=[5]), "acme.invalid_domain"),
            (with_(RFC2136, domains=["192.0.2.1"]), "acme.dns_names_only"),
            (with_(RFC2136, domains=["::1"]), "acme.invalid_domain"),
            (with_(HTTP01, environment="Staging"), "acme.invalid_environment"),
            (with_(HTTP01, environment=5), "acme.invalid_environment"),
            (with_(HTTP01, agree_tos="true"), "acme.tos_required"),
            (with_(HTTP01, agree_tos=...), "acme.tos_required"),
            (with_(HTTP01, environment="production"), "acme.production_confirmation"),
            (with_(HTTP01, environment="production", confirm_production=1), "acme.production_confirmation"),
            (with_(HTTP01, propagation_seconds=True), "acme.invalid_limits"),
            (with_(HTTP01, propagation_seconds=9), "acme.invalid_limits"),
            (with_(HTTP01, propagation_seconds=901), "acme.invalid_limits"),
            (with_(HTTP01, propagation_seconds=60.0), "acme.invalid_limits"),
            # cloudflare and OVH credentials
            (with_(CLOUDFLARE, api_token="1234567"), "acme.invalid_api_credential"),
            (with_(CLOUDFLARE, api_token="1234 5678"), "acme.invalid_api_credential"),
            (with_(CLOUDFLARE, api_token="12345678\n[x]"), "acme.invalid_api_credential"),
            (with_(CLOUDFLARE, api_token=...), "acme.invalid_api_credential"),
            (with_(OVH, endpoint="ovh-us", consumer_key="x"), "acme.invalid_ovh_endpoint"),
            (with_(OVH, application_secret="short"), "acme.invalid_api_credential"),
            # rfc2136, in its own order
            (with_(RFC2136, dns_server="ns.example.com", dns_port=0), "acme.invalid_dns_server"),
            (with_(RFC2136, dns_server=...), "acme.invalid_dns_server"),
            (with_(RFC2136, dns_port=0, key_name="-"), "acme.invalid_limits"),
            (with_(RFC2136, dns_port="53"), "acme.invalid_limits"),
            (with_(RFC2136, key_name=...), "acme.invalid_domain"),
            (with_(RFC2136, key_name="*.zelgate"), "acme.invalid_domain"),
            (with_(RFC2136, key_algorithm="hmac-sha256"), "acme.invalid_key_algorithm"),
            (with_(RFC2136, key_secret="YWJjZGVmZ2hpamtsbW5v"), "acme.invalid_key_secret"),  # 15 bytes
            (with_(RFC2136, key_secret=SECRET[:12] + "\n" + SECRET[12:]), "acme.invalid_key_secret"),
            (with_(RFC2136, key_secret=SECRET + "!"), "acme.invalid_key_secret"),
            (with_(RFC2136, key_secret="A" * 1028), "acme.invalid_key_secret"),
            (with_(RFC2136, sign_query="false"), "acme.invalid_sign_query"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(self.code(request), expected)
        self.assertEqual(self.certbot_calls(), [])
        self.assertFalse(os.path.exists(os.path.join(self.certs, "acme")))

    def test_bounds_that_pass(self):
        for request in [with_(HTTP01, propagation_seconds=10), with_(HTTP01, propagation_seconds=900),
                        with_(RFC2136, key_name="zelgate"),
                        with_(RFC2136, domains=["a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 61])]:
            with self.subTest(request=request):
                shutil.rmtree(os.path.join(self.certs, "acme"), ignore_errors=True)
                self.assertEqual(self.code(request), "<ok>")

    def test_no_certbot(self):
        empty = os.path.join(self.root, "empty")
        os.mkdir(empty)
        self.env["PATH"] = empty
        self.assertEqual(self.code(HTTP01), "acme.certbot_not_installed")


class Issuance(Adapter):
    def test_http01_issue(self):
        request = with_(HTTP01, domains=["WWW.Example.com.", "www.example.com", "api.example.com"])
        reply = self.issue_ok(request)
        self.assertEqual(reply["domains"], ["www.example.com", "api.example.com"])
        self.assertEqual((reply["provider"], reply["certificate_id"], reply["environment"], reply["staged"]),
                         ("http01", "www", "staging", True))
        self.assertRegex(reply["cert_file"], r"^acme-[0-9a-f]{32}\.pem$")
        self.assertEqual(reply["key_file"], reply["cert_file"][:-4] + ".key")
        profile = self.profile()
        [argv] = self.certbot_calls()
        self.assertEqual(argv, [
            "certonly", "--non-interactive", "--agree-tos", "--no-eff-email", "--email", "ops@example.com",
            "--server", "https://acme-staging-v02.api.letsencrypt.org/directory", "--cert-name", "zelgate",
            "--keep-until-expiring", "--key-type", "ecdsa", "--config-dir", profile + "/config",
            "--work-dir", profile + "/work", "--logs-dir", profile + "/logs", "--authenticator", "webroot",
            "--webroot-path", self.certs + "/acme-http01", "--preferred-challenges", "http-01",
            "-d", "www.example.com", "-d", "api.example.com"])
        live = os.path.join(profile, "config", "live", "zelgate")
        for staged, generated in ((reply["cert_file"], "fullchain.pem"), (reply["key_file"], "privkey.pem")):
            path = os.path.join(self.certs, staged)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path, "rb") as a, open(os.path.join(live, generated), "rb") as b:
                self.assertEqual(a.read(), b.read())
        for directory in ("acme", "acme/staging-www-http01", "acme/staging-www-http01/logs",
                          "acme-http01/.well-known/acme-challenge"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.certs, directory)).st_mode), 0o700)
        with open(os.path.join(profile, "profile.json")) as f:
            record = json.load(f)
        self.assertEqual(record["domains"], ["www.example.com", "api.example.com"])
        self.assertEqual(record["propagation_seconds"], 60)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(profile, "profile.json")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(profile, ".lock")).st_mode), 0o600)

    def test_staging_url_from_the_environment(self):
        self.issue_ok(ZEL_GATE_ACME_STAGING_URL="https://127.0.0.1:14000/dir")
        self.issue_ok(with_(HTTP01, environment="production", confirm_production=True),
                      ZEL_GATE_ACME_STAGING_URL="https://127.0.0.1:14000/dir")
        servers = [argv[argv.index("--server") + 1] for argv in self.certbot_calls()]
        self.assertEqual(servers, ["https://127.0.0.1:14000/dir", "https://acme-v02.api.letsencrypt.org/directory"])

    def test_dns_providers_write_their_credentials_file(self):
        cases = [
            (RFC2136, "staging-www", "rfc2136",
             "dns_rfc2136_server = 2001:db8::53\ndns_rfc2136_port = 5353\ndns_rfc2136_name = zelgate.example.\n"
             "dns_rfc2136_secret = %s\ndns_rfc2136_algorithm = HMAC-SHA512\ndns_rfc2136_sign_query = true\n" % SECRET,
             dict(dns_server="2001:DB8:0::53", dns_port=5353, key_name="ZelGate.Example", key_algorithm="HMAC-SHA512",
                  sign_query=True, propagation_seconds=30)),
            (CLOUDFLARE, "staging-www-cloudflare", "cloudflare", "dns_cloudflare_api_token = cf-token_1234\n", {}),
            (OVH, "staging-www-ovh", "ovh",
             "dns_ovh_endpoint = ovh-eu\ndns_ovh_application_key = ak123456\ndns_ovh_application_secret = as123456\n"
             "dns_ovh_consumer_key = ck123456\n", {}),
        ]
        for base, profile_name, provider, ini, changes in cases:
            with self.subTest(provider=provider):
                request = with_(base, **changes)
                self.issue_ok(request)
                profile = self.profile(profile_name)
                path = os.path.join(profile, provider + ".ini")
                with open(path) as f:
                    self.assertEqual(f.read(), ini)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                argv = self.certbot_calls()[-1]
                plugin = "dns-" + provider
                tail = argv[argv.index("--authenticator"):]
                self.assertEqual(tail, ["--authenticator", plugin, "--%s-credentials" % plugin, path,
                                        "--%s-propagation-seconds" % plugin,
                                        str(request.get("propagation_seconds", 60)), "-d", "www.example.com"])
                with open(os.path.join(profile, "profile.json")) as f:
                    text = f.read()
                for secret_field in ("key_secret", "api_token", "application_key", "application_secret",
                                     "consumer_key"):
                    self.assertNotIn(secret_field, text)
                    value = request.get(secret_field)
                    if value:
                        self.assertNotIn(value, text)
                        self.assertFalse(any(value in arg for arg in argv))
                        self.assertNotIn(value, json.dumps(self.run_adapter(with_(request, agree_tos=False))[1]))
        with open(os.path.join(self.profile("staging-www"), "profile.json")) as f:
            record = json.load(f)
        self.assertEqual((record["dns_server"], record["key_name"], record["dns_port"]),
                         ("2001:db8::53", "zelgate.example.", 5353))

    def test_unsafe_directories(self):
        os.chmod(self.certs, 0o750)
        self.assertEqual(self.code(HTTP01), "acme.unsafe_directory")
        os.chmod(self.certs, 0o700)
        os.makedirs(os.path.join(self.certs, "acme"), mode=0o755)
        os.chmod(os.path.join(self.certs, "acme"), 0o755)
        self.assertEqual(self.code(HTTP01), "acme.unsafe_directory")
        os.chmod(os.path.join(self.certs, "acme"), 0o700)
        os.symlink(self.root, os.path.join(self.certs, "acme", "staging-www-http01"))
        self.assertEqual(self.code(HTTP01), "acme.unsafe_directory")
        self.assertEqual(self.certbot_calls(), [])

    def test_held_lock_is_busy(self):
        profile = self.profile()
        os.makedirs(profile, mode=0o700)
        fd = os.open(os.path.join(profile, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            self.assertEqual(self.code(HTTP01), "acme.profile_busy")
        finally:
            os.close(fd)
        self.issue_ok()

    def test_profile_limit(self):
        acme = os.path.join(self.certs, "acme")
        for i in range(128):
            os.makedirs(os.path.join(acme, "p%d" % i), mode=0o700)
        self.assertEqual(self.code(HTTP01), "acme.profile_limit")
        self.assertTrue(os.path.isdir(self.profile()))  # the 129th is made, then refused
        self.assertEqual(self.certbot_calls(), [])

    def test_staging_limit_counts_issued_names_only(self):
        for i in range(127):
            open(os.path.join(self.certs, "acme-%032x.key" % i), "w").close()
        for i in range(200):  # renewed pairs never stop an issuance
            open(os.path.join(self.certs, "acme-%048x.key" % i), "w").close()
        self.issue_ok()
        before = set(os.listdir(self.certs))
        self.assertEqual(self.code(HTTP01), "acme.staging_limit")
        self.assertEqual(set(os.listdir(self.certs)), before)
        self.assertEqual(len(self.certbot_calls()), 2)

    def test_certbot_failures(self):
        self.assertEqual(self.code(HTTP01, FAKE_CERTBOT="fail"), "acme.certbot_failed_check_private_log")
        self.assertEqual([n for n in os.listdir(self.certs) if n.startswith("acme-")], ["acme-http01"])

    def test_generated_files_must_stay_in_the_archive(self):
        self.issue_ok()
        live = os.path.join(self.profile(), "config", "live", "zelgate")
        outside = os.path.join(self.root, "outside.pem")
        with open(outside, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\n")
        os.unlink(os.path.join(live, "fullchain.pem"))
        os.symlink(outside, os.path.join(live, "fullchain.pem"))
        self.assertEqual(self.code(HTTP01, FAKE_CERTBOT="unchanged"), "acme.unsafe_output_path")

    def test_reissue_failure_restores_the_profile(self):
        self.issue_ok(RFC2136)
        profile = self.profile("staging-www")
        files = {}
        for name in ("profile.json", "rfc2136.ini"):
            with open(os.path.join(profile, name), "rb") as f:
                files[name] = f.read()
        changed = with_(RFC2136, domains=["other.example.com"], key_secret="b3RoZXItc2VjcmV0LXNlY3JldA==")
        self.assertEqual(self.code(changed, FAKE_CERTBOT="fail"), "acme.certbot_failed_check_private_log")
        for name, data in files.items():
            with open(os.path.join(profile, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(sorted(n for n in os.listdir(profile) if not n.startswith(".")),
                         ["config", "logs", "profile.json", "rfc2136.ini", "work"])
        # A success replaces both.
        self.issue_ok(changed)
        with open(os.path.join(profile, "profile.json")) as f:
            self.assertEqual(json.load(f)["domains"], ["other.example.com"])

    def test_profile_of_another_identity_is_refused(self):
        # Certificate "a-http01" through rfc2136 and certificate "a" through http01 share one name.
        self.issue_ok(with_(RFC2136, certificate_id="a-http01"))
        self.assertEqual(self.code(with_(HTTP01, certificate_id="a")), "acme.profile_conflict")
        self.assertEqual(len(self.certbot_calls()), 1)


class Renewal(Adapter):
    def setUp(self):
        super().setUp()
        self.issued = self.issue_ok()
        os.unlink(self.log)

    def request(self, **changes):
        base = {"action": "renew", "certificate_id": "www", "provider": "http01", "environment": "staging",
                "cert_file": self.issued["cert_file"], "key_file": self.issued["key_file"], "dry_run": False}
        return with_(base, **changes)

    def installed_dates(self):
        with open(os.path.join(self.certs, self.issued["cert_file"])) as f:
            text = f.read()
        return int(re.search(r"NB=(\d+)", text).group(1)), int(re.search(r"NA=(\d+)", text).group(1))

    def staged(self):
        return sorted(n for n in os.listdir(self.certs) if re.fullmatch(r"acme-[0-9a-f]+\.(pem|key)", n))

    def test_renewal_request_checks(self):
        cases = [
            (self.request(extra=1), "acme.invalid_renewal_request"),
            (self.request(dry_run="yes"), "acme.invalid_renewal_request"),
            (self.request(provider="HTTP01"), "acme.invalid_renewal_request"),
            (self.request(environment="prod"), "acme.invalid_renewal_request"),
            (self.request(certificate_id="a/b"), "acme.invalid_id"),
            (self.request(cert_file="external-www.pem"), "acme.invalid_renewal_request"),
            (self.request(cert_file="acme-x.key"), "acme.invalid_renewal_request"),
            (self.request(key_file="acme-" + "a" * 81 + ".key"), "acme.invalid_renewal_request"),
            (self.request(key_file="acme-../x.key"), "acme.invalid_renewal_request"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(self.code(request), expected)
        self.assertEqual(self.certbot_calls(), [])

    def test_dry_run_and_nothing_due(self):
        before, after = self.installed_dates()
        for changes, env in (({"dry_run": True}, {}), ({"dry_run": ...}, {"FAKE_CERTBOT": "unchanged"})):
            with self.subTest(changes=changes):
                status, reply = self.run_adapter(self.request(**changes), **env)
                self.assertEqual(status, 0, reply)
                self.assertEqual(reply, {"provider": "http01", "certificate_id": "www", "environment": "staging",
                                         "domains": ["www.example.com"], "changed": False, "staged": False,
                                         "dry_run": changes["dry_run"] is True, "not_before_unix": before,
                                         "not_after_unix": after})
        profile = self.profile()
        self.assertEqual(self.certbot_calls()[0], [
            "renew", "--cert-name", "zelgate", "--non-interactive", "--no-random-sleep-on-renew",
            "--no-directory-hooks", "--config-dir", profile + "/config", "--work-dir", profile + "/work",
            "--logs-dir", profile + "/logs", "--dry-run"])
        self.assertNotIn("--dry-run", self.certbot_calls()[1])
        # A local test CA is named to certbot, which would send a dry run to the public staging.
        self.run_adapter(self.request(dry_run=True), ZEL_GATE_ACME_STAGING_URL="https://127.0.0.1:14000/dir")
        self.assertEqual(self.certbot_calls()[2][-3:], ["--server", "https://127.0.0.1:14000/dir", "--dry-run"])
        self.assertEqual(self.staged(), sorted([self.issued["cert_file"], self.issued["key_file"]]))

    def test_renewal_stages_a_pair_named_after_its_content(self):
        status, reply = self.run_adapter(self.request(), FAKE_NOT_AFTER=str(100 * 86400))
        self.assertEqual(status, 0, reply)
        self.assertTrue(reply["changed"] and reply["staged"])
        live = os.path.join(self.profile(), "config", "live", "zelgate")
        with open(os.path.join(live, "fullchain.pem"), "rb") as f:
            chain = f.read()
        with open(os.path.join(live, "privkey.pem"), "rb") as f:
            key = f.read()
        stem = "acme-" + hashlib.sha256(chain + b"\0" + key).hexdigest()[:48]
        self.assertEqual((reply["cert_file"], reply["key_file"]), (stem + ".pem", stem + ".key"))
        self.assertEqual(reply["not_after_unix"], int(re.search(rb"NA=(\d+)", chain).group(1)))
        for name in (reply["cert_file"], reply["key_file"]):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.certs, name)).st_mode), 0o600)
        # Run again before the pair was deployed: the same names, nothing new.
        files = self.staged()
        status, again = self.run_adapter(self.request(), FAKE_CERTBOT="unchanged")
        self.assertEqual((status, again), (0, reply))
        self.assertEqual(self.staged(), files)
        # Other bytes under the content-derived name.
        with open(os.path.join(self.certs, reply["key_file"]), "w") as f:
            f.write("tampered")
        self.assertEqual(self.code(self.request(), FAKE_CERTBOT="unchanged"), "acme.immutable_output_conflict")

    def test_new_certificate_dates(self):
        now_cases = [
            ({"FAKE_NOT_BEFORE": "310"}, "acme.certificate_not_valid"),
            ({"FAKE_NOT_AFTER": "300"}, "acme.certificate_not_valid"),
            ({"FAKE_NOT_AFTER": str(30 * 86400)}, "acme.renewal_older_certificate"),
            ({"FAKE_OPENSSL": "garbage"}, "acme.certificate_dates_invalid"),
            ({"FAKE_OPENSSL": "fail"}, "acme.certificate_dates_invalid"),
        ]
        for env, expected in now_cases:
            with self.subTest(env=env):
                self.assertEqual(self.code(self.request(), **env), expected)
        self.assertEqual(self.staged(), sorted([self.issued["cert_file"], self.issued["key_file"]]))

    def test_renewed_staging_limit(self):
        for i in range(1024):
            open(os.path.join(self.certs, "acme-%048x.key" % i), "w").close()
        self.assertEqual(self.code(self.request(), FAKE_NOT_AFTER=str(100 * 86400)), "acme.staging_limit")
        # Once staged, the same pair passes the limit.
        os.unlink(os.path.join(self.certs, "acme-%048x.key" % 0))
        self.assertEqual(self.code(self.request(), FAKE_CERTBOT="unchanged"), "<ok>")
        open(os.path.join(self.certs, "acme-%048x.key" % 0), "w").close()
        self.assertEqual(self.code(self.request(), FAKE_CERTBOT="unchanged"), "<ok>")

    def test_profile_must_be_complete_private_and_consented(self):
        profile = self.profile()
        record_path = os.path.join(profile, "profile.json")
        with open(record_path) as f:
            record = json.load(f)

        def write_record(value):
            os.unlink(record_path)
            fd = os.open(record_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, json.dumps(value).encode())
            os.close(fd)

        cert = os.path.join(self.certs, self.issued["cert_file"])
        cases = [
            (lambda: os.chmod(cert, 0o644), lambda: os.chmod(cert, 0o600), "acme.unsafe_profile"),
            (lambda: os.chmod(record_path, 0o640), lambda: os.chmod(record_path, 0o600), "acme.unsafe_profile"),
            (lambda: write_record(with_(record, provider="rfc2136")), lambda: write_record(record),
             "acme.renewal_profile_mismatch"),
            (lambda: write_record(with_(record, agree_tos=...)), lambda: write_record(record),
             "acme.consent_required"),
            (lambda: write_record(with_(record, domains=["*.example.com"])), lambda: write_record(record),
             "acme.invalid_domain"),
            (lambda: write_record(with_(record, domains=[])), lambda: write_record(record), "acme.invalid_domains"),
            (lambda: os.chmod(os.path.join(profile, "work"), 0o750),
             lambda: os.chmod(os.path.join(profile, "work"), 0o700), "acme.unsafe_directory"),
        ]
        for damage, repair, expected in cases:
            with self.subTest(expected=expected):
                damage()
                try:
                    self.assertEqual(self.code(self.request()), expected)
                finally:
                    repair()
        self.assertEqual(self.certbot_calls(), [])
        # Production needs its recorded confirmation.
        prod = with_(record, environment="production")
        production = self.profile("production-www-http01")
        shutil.copytree(profile, production)
        os.unlink(os.path.join(production, "profile.json"))
        fd = os.open(os.path.join(production, "profile.json"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, json.dumps(prod).encode())
        os.close(fd)
        self.assertEqual(self.code(self.request(environment="production")), "acme.consent_required")
        # A missing directory is reported, never recreated.
        shutil.rmtree(os.path.join(profile, "logs"))
        self.assertEqual(self.code(self.request()), "acme.renewal_profile_missing")
        self.assertFalse(os.path.exists(os.path.join(profile, "logs")))
        os.mkdir(os.path.join(profile, "logs"), 0o700)
        os.unlink(record_path)
        self.assertEqual(self.code(self.request()), "acme.renewal_profile_missing")
        self.assertEqual(self.certbot_calls(), [])


if __name__ == "__main__":
    unittest.main()
