"""ZelGate private certbot HTTP-01 / DNS-01 multi-provider adapter.

Reads one JSON request on standard input, issues or renews one certificate profile through
certbot (no shell is ever involved), stages the resulting pair as new files in the certificate
directory and prints one JSON object. A TSIG secret or any other provider credential is never
passed on a command line: it reaches certbot only through a private credentials file. No network
operation happens at start or in the diagnostic mode.
"""

import argparse
import base64
import calendar
import fcntl
import hashlib
import ipaddress
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import time

DIRECTORIES = {
    "staging": "https://acme-staging-v02.api.letsencrypt.org/directory",
    "production": "https://acme-v02.api.letsencrypt.org/directory",
}
# A local test CA replaces the staging directory (the server passes this variable on only when
# its operator set it).
LOCAL_STAGING = os.environ.get("ZEL_GATE_ACME_STAGING_URL") or None
if LOCAL_STAGING:
    DIRECTORIES["staging"] = LOCAL_STAGING

ALGORITHMS = ("HMAC-SHA256", "HMAC-SHA384", "HMAC-SHA512")
MAX_INPUT = 16384
MAX_PEM = 131072
PROVIDERS = ("http01", "cloudflare", "ovh", "rfc2136")
SECRET_FIELDS = ("key_secret", "api_token", "application_key", "application_secret", "consumer_key")
COMMON_FIELDS = ("provider", "certificate_id", "email", "domains", "environment", "agree_tos",
                 "confirm_production", "propagation_seconds")
PROVIDER_FIELDS = {
    "http01": (),
    "cloudflare": ("api_token",),
    "ovh": ("endpoint", "application_key", "application_secret", "consumer_key"),
    "rfc2136": ("dns_server", "dns_port", "key_name", "key_secret", "key_algorithm", "sign_query"),
}
RENEWAL_FIELDS = ("action", "certificate_id", "provider", "environment", "cert_file", "key_file", "dry_run")
REQUIRED_PLUGINS = ("certbot-dns-cloudflare", "certbot-dns-ovh", "certbot-dns-rfc2136")

ISSUE_LIMIT_SECONDS = 1200
RENEW_LIMIT_SECONDS = 2100
OPENSSL_LIMIT_SECONDS = 10
MAX_PROFILES = 128
MAX_ISSUED_STAGED = 128
MAX_RENEWED_STAGED = 1024
VALIDITY_MARGIN = 300

ID_RE = re.compile(r"[A-Za-z0-9_-]{1,64}")
EMAIL_RE = re.compile(r"[^\s@]+@[^\s@]+\.[^\s@]+")
LABEL_RE = re.compile(r"[a-z0-9-]{1,63}")
CREDENTIAL_RE = re.compile(r"[A-Za-z0-9_./+\-=]{8,4096}")
OUTPUT_RE = {".pem": re.compile(r"acme-[A-Za-z0-9_-]{1,80}\.pem"), ".key": re.compile(r"acme-[A-Za-z0-9_-]{1,80}\.key")}
ISSUED_KEY_RE = re.compile(r"acme-[0-9a-f]{32}\.key")
RENEWED_KEY_RE = re.compile(r"acme-[0-9a-f]{48}\.key")


class AcmeError(Exception):
    """A failure carrying only a fixed code: never a path, an input value or provider output."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def domain(value, wildcard=True, single_label=False):
    if not isinstance(value, str) or not value.isascii() or len(value) > 253:
        raise AcmeError("acme.invalid_domain")
    value = value.lower().rstrip(".")
    part = value[2:] if wildcard and value.startswith("*.") else value
    if not single_label and "." not in part:
        raise AcmeError("acme.invalid_domain")
    for label in part.split("."):
        if not LABEL_RE.fullmatch(label) or label.startswith("-") or label.endswith("-"):
            raise AcmeError("acme.invalid_domain")
    try:
        ipaddress.ip_address(part)
    except ValueError:
        return value
    raise AcmeError("acme.dns_names_only")


def credential(value):
    if not isinstance(value, str) or not CREDENTIAL_RE.fullmatch(value):
        raise AcmeError("acme.invalid_api_credential")
    return value


def propagation(request):
    seconds = request.get("propagation_seconds", 60)
    if not is_int(seconds) or not 10 <= seconds <= 900:
        raise AcmeError("acme.invalid_limits")
    return seconds


def validate(request):
    if not isinstance(request, dict):
        raise AcmeError("acme.invalid_request")
    out = dict(request)
    provider = out.get("provider", "rfc2136")
    if not isinstance(provider, str) or provider not in PROVIDERS:
        raise AcmeError("acme.invalid_provider")
    out["provider"] = provider
    allowed = COMMON_FIELDS + PROVIDER_FIELDS[provider]
    if any(key not in allowed for key in out):
        raise AcmeError("acme.unknown_field")
    certificate_id = out.get("certificate_id")
    if not isinstance(certificate_id, str) or not ID_RE.fullmatch(certificate_id):
        raise AcmeError("acme.invalid_id")
    email = out.get("email", "")
    if not isinstance(email, str) or not email.isascii() or len(email) > 254 or not EMAIL_RE.fullmatch(email):
        raise AcmeError("acme.invalid_email")
    names = out.get("domains")
    if not isinstance(names, list) or not 1 <= len(names) <= 16:
        raise AcmeError("acme.invalid_domains")
    if provider == "http01" and any(isinstance(name, str) and name.startswith("*.") for name in names):
        raise AcmeError("acme.http01_no_wildcard")
    normalised = []
    for name in names:
        name = domain(name)
        if name not in normalised:
            normalised.append(name)
    out["domains"] = normalised
    environment = out.get("environment", "staging")
    if not isinstance(environment, str) or environment not in DIRECTORIES:
        raise AcmeError("acme.invalid_environment")
    out["environment"] = environment
    if out.get("agree_tos") is not True:
        raise AcmeError("acme.tos_required")
    if environment == "production" and out.get("confirm_production") is not True:
        raise AcmeError("acme.production_confirmation")
    out["propagation_seconds"] = propagation(out)
    if provider == "cloudflare":
        credential(out.get("api_token"))
    elif provider == "ovh":
        endpoint = out.get("endpoint", "ovh-eu")
        if endpoint not in ("ovh-eu", "ovh-ca"):
            raise AcmeError("acme.invalid_ovh_endpoint")
        out["endpoint"] = endpoint
        for key in ("application_key", "application_secret", "consumer_key"):
            credential(out.get(key))
    elif provider == "rfc2136":
        server = out.get("dns_server")
        if not isinstance(server, str):
            raise AcmeError("acme.invalid_dns_server")
        try:
            out["dns_server"] = str(ipaddress.ip_address(server))
        except ValueError:
            raise AcmeError("acme.invalid_dns_server") from None
        port = out.get("dns_port", 53)
        if not is_int(port) or not 1 <= port <= 65535:
            raise AcmeError("acme.invalid_limits")
        out["dns_port"] = port
        propagation(out)
        out["key_name"] = domain(out.get("key_name", ""), wildcard=False, single_label=True) + "."
        algorithm = out.get("key_algorithm", "HMAC-SHA256")
        if not isinstance(algorithm, str) or algorithm not in ALGORITHMS:
            raise AcmeError("acme.invalid_key_algorithm")
        out["key_algorithm"] = algorithm
        secret = out.get("key_secret")
        if not isinstance(secret, str) or len(secret) > 1024 or not secret.isascii():
            raise AcmeError("acme.invalid_key_secret")
        try:
            decoded = base64.b64decode(secret, validate=True)
        except ValueError:
            raise AcmeError("acme.invalid_key_secret") from None
        if not 16 <= len(decoded) <= 512:
            raise AcmeError("acme.invalid_key_secret")
        sign_query = out.get("sign_query", False)
        if not isinstance(sign_query, bool):
            raise AcmeError("acme.invalid_sign_query")
        out["sign_query"] = sign_query
    return out


def credentials_text(request):
    provider = request["provider"]
    if provider == "cloudflare":
        lines = [("dns_cloudflare_api_token", request["api_token"])]
    elif provider == "ovh":
        lines = [("dns_ovh_" + key, request[key])
                 for key in ("endpoint", "application_key", "application_secret", "consumer_key")]
    else:
        lines = [("dns_rfc2136_server", request["dns_server"]), ("dns_rfc2136_port", str(request["dns_port"])),
                 ("dns_rfc2136_name", request["key_name"]), ("dns_rfc2136_secret", request["key_secret"]),
                 ("dns_rfc2136_algorithm", request["key_algorithm"]),
                 ("dns_rfc2136_sign_query", "true" if request["sign_query"] else "false")]
    return "".join(key + " = " + value + "\n" for key, value in lines).encode("ascii")


def profile_name(certificate_id, provider, environment):
    suffix = "" if provider == "rfc2136" else "-" + provider
    return environment + "-" + certificate_id + suffix


# File rules.

def private_directory(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    check_private_directory(path)


def check_private_directory(path):
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise AcmeError("acme.unsafe_directory")


def write_new(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        view = memoryview(data)
        while view:
            written = os.write(fd, view)
            view = view[written:]
        os.fsync(fd)
    finally:
        os.close(fd)


def replace_atomically(directory, target, prefix, data):
    temporary = os.path.join(directory, prefix + secrets.token_hex(16))
    write_new(temporary, data)
    try:
        os.replace(temporary, os.path.join(directory, target))
    except BaseException:
        remove_quietly(temporary)
        raise


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def read_private(path, limit=MAX_INPUT):
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if (not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid() or info.st_mode & 0o077
                or info.st_size > limit):
            raise AcmeError("acme.unsafe_profile")
        data = read_bounded(fd, limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        raise AcmeError("acme.unsafe_profile")
    return data


def read_bounded(fd, limit):
    chunks = []
    total = 0
    while total < limit:
        chunk = os.read(fd, limit - total)
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
    return b"".join(chunks)


def read_generated(config, name):
    archive = os.path.realpath(os.path.join(config, "archive"), strict=True)
    entry = os.path.realpath(os.path.join(config, "live", "zelgate", name), strict=True)
    if os.path.commonpath([archive, entry]) != archive or entry == archive:
        raise AcmeError("acme.unsafe_output_path")
    fd = os.open(entry, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_PEM:
            raise AcmeError("acme.invalid_pem_size")
        data = read_bounded(fd, MAX_PEM + 1)
    finally:
        os.close(fd)
    if len(data) > MAX_PEM or not data.startswith(b"-----BEGIN "):
        raise AcmeError("acme.invalid_pem")
    return data


def lock_profile(profile):
    fd = os.open(os.path.join(profile, ".lock"), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise AcmeError("acme.profile_busy") from None
    return fd


def staged_count(directory, pattern):
    with os.scandir(directory) as entries:
        return sum(1 for entry in entries if pattern.fullmatch(entry.name))


# Outside programs.

def run_tool(argv, limit, data=None, env=None):
    """Runs a program without a shell; returns (status, output) or raises TimeoutError."""
    process = subprocess.Popen(argv, stdin=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                               stdout=subprocess.PIPE if data is not None else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, close_fds=True)
    try:
        output, _ = process.communicate(data, timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise TimeoutError() from None
    return process.returncode, output or b""


def run_certbot(argv, limit):
    try:
        status, _ = run_tool(argv, limit)
    except TimeoutError:
        raise AcmeError("acme.provider_timeout") from None
    if status != 0:
        raise AcmeError("acme.certbot_failed_check_private_log")


def certificate_dates(pem):
    openssl = shutil.which("openssl")
    if openssl is None:
        raise AcmeError("acme.openssl_not_installed")
    env = dict(os.environ, LC_ALL="C")
    try:
        status, output = run_tool([openssl, "x509", "-noout", "-startdate", "-enddate"], OPENSSL_LIMIT_SECONDS,
                                  data=pem, env=env)
        if status != 0 or len(output) > 4096:
            raise ValueError()
        dates = {}
        for line in output.decode("ascii").splitlines():
            name, text = line.split("=", 1)
            moment = time.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT")
            dates[name.strip()] = calendar.timegm(moment)
        before, after = dates["notBefore"], dates["notAfter"]
        if after <= before:
            raise ValueError()
    except (TimeoutError, ValueError, KeyError):
        raise AcmeError("acme.certificate_dates_invalid") from None
    return before, after


def find_certbot():
    certbot = shutil.which("certbot")
    if certbot is None:
        raise AcmeError("acme.certbot_not_installed")
    return certbot


def webroot(cert_dir):
    root = os.path.join(cert_dir, "acme-http01")
    for path in (root, os.path.join(root, ".well-known"), os.path.join(root, ".well-known", "acme-challenge")):
        private_directory(path)
    return root


# Issuance.

def existing(path):
    """The bytes of a private file, or None when there is none."""
    try:
        return read_private(path)
    except FileNotFoundError:
        return None


def issue(request, cert_dir):
    request = validate(request)
    certbot = find_certbot()
    cert_dir = os.path.abspath(cert_dir)
    private_directory(cert_dir)
    acme_root = os.path.join(cert_dir, "acme")
    private_directory(acme_root)
    provider, certificate_id, environment = request["provider"], request["certificate_id"], request["environment"]
    profile = os.path.join(acme_root, profile_name(certificate_id, provider, environment))
    private_directory(profile)
    if len(os.listdir(acme_root)) > MAX_PROFILES:
        raise AcmeError("acme.profile_limit")
    lock = lock_profile(profile)
    try:
        return issue_locked(request, certbot, cert_dir, profile)
    finally:
        os.close(lock)


def issue_locked(request, certbot, cert_dir, profile):
    provider = request["provider"]
    config, work, logs = (os.path.join(profile, name) for name in ("config", "work", "logs"))
    for path in (config, work, logs):
        private_directory(path)

    # Two identities can share one directory name; an issuance never takes over another's profile.
    previous_profile = existing(os.path.join(profile, "profile.json"))
    if previous_profile is not None:
        try:
            record = json.loads(previous_profile)
        except ValueError:
            raise AcmeError("acme.profile_conflict") from None
        if not isinstance(record, dict) or any(record.get(key) != request[key]
                                               for key in ("certificate_id", "provider", "environment")):
            raise AcmeError("acme.profile_conflict")
    credentials_name = provider + ".ini"
    previous_credentials = None
    if provider != "http01":
        previous_credentials = existing(os.path.join(profile, credentials_name))

    record = {key: value for key, value in request.items() if key not in SECRET_FIELDS}
    try:
        if provider == "http01":
            root = webroot(cert_dir)
        else:
            replace_atomically(profile, credentials_name, "credentials-", credentials_text(request))
        replace_atomically(profile, "profile.json", "profile-",
                           json.dumps(record, separators=(",", ":")).encode("utf-8"))

        argv = [certbot, "certonly", "--non-interactive", "--agree-tos", "--no-eff-email",
                "--email", request["email"], "--server", DIRECTORIES[request["environment"]],
                "--cert-name", "zelgate", "--keep-until-expiring", "--key-type", "ecdsa",
                "--config-dir", config, "--work-dir", work, "--logs-dir", logs]
        if provider == "http01":
            argv += ["--authenticator", "webroot", "--webroot-path", root, "--preferred-challenges", "http-01"]
        else:
            plugin = "dns-" + provider
            argv += ["--authenticator", plugin, "--" + plugin + "-credentials",
                     os.path.join(profile, credentials_name),
                     "--" + plugin + "-propagation-seconds", str(request["propagation_seconds"])]
        for name in request["domains"]:
            argv += ["-d", name]
        run_certbot(argv, ISSUE_LIMIT_SECONDS + request["propagation_seconds"])

        chain = read_generated(config, "fullchain.pem")
        key = read_generated(config, "privkey.pem")
        stem = "acme-" + secrets.token_hex(16)
        cert_file, key_file = stem + ".pem", stem + ".key"
        if staged_count(cert_dir, ISSUED_KEY_RE) >= MAX_ISSUED_STAGED:
            raise AcmeError("acme.staging_limit")
        try:
            write_new(os.path.join(cert_dir, key_file), key)
            write_new(os.path.join(cert_dir, cert_file), chain)
        except BaseException:
            remove_quietly(os.path.join(cert_dir, key_file))
            remove_quietly(os.path.join(cert_dir, cert_file))
            raise
    except BaseException:
        # A failed re-issuance leaves the profile as the installed lineage's renewals need it.
        if previous_profile is not None:
            restore(profile, "profile.json", "profile-", previous_profile)
        if previous_credentials is not None:
            restore(profile, credentials_name, "credentials-", previous_credentials)
        raise
    return {"provider": provider, "certificate_id": request["certificate_id"],
            "environment": request["environment"], "domains": request["domains"],
            "cert_file": cert_file, "key_file": key_file, "staged": True}


def restore(profile, name, prefix, data):
    try:
        replace_atomically(profile, name, prefix, data)
    except OSError:
        pass


# Renewal.

def renewal_request(request):
    if not isinstance(request, dict) or any(key not in RENEWAL_FIELDS for key in request):
        raise AcmeError("acme.invalid_renewal_request")
    if (request.get("action") != "renew" or request.get("provider") not in PROVIDERS
            or not isinstance(request.get("environment"), str) or request.get("environment") not in DIRECTORIES):
        raise AcmeError("acme.invalid_renewal_request")
    certificate_id = request.get("certificate_id")
    if not isinstance(certificate_id, str) or not ID_RE.fullmatch(certificate_id):
        raise AcmeError("acme.invalid_id")
    for member, suffix in (("cert_file", ".pem"), ("key_file", ".key")):
        value = request.get(member)
        if not isinstance(value, str) or not OUTPUT_RE[suffix].fullmatch(value):
            raise AcmeError("acme.invalid_renewal_request")
    dry_run = request.get("dry_run", False)
    if not isinstance(dry_run, bool):
        raise AcmeError("acme.invalid_renewal_request")
    return dict(request, dry_run=dry_run)


def renew(request, cert_dir):
    request = renewal_request(request)
    certbot = find_certbot()
    cert_dir = os.path.abspath(cert_dir)
    private_directory(cert_dir)
    provider, certificate_id, environment = request["provider"], request["certificate_id"], request["environment"]
    acme_root = os.path.join(cert_dir, "acme")
    profile = os.path.join(acme_root, profile_name(certificate_id, provider, environment))
    config, work, logs = (os.path.join(profile, name) for name in ("config", "work", "logs"))
    for path in (acme_root, profile, config, work, logs):
        if not os.path.lexists(path):
            raise AcmeError("acme.renewal_profile_missing")
        check_private_directory(path)
    lock = lock_profile(profile)
    try:
        return renew_locked(request, certbot, cert_dir, profile, config, work, logs)
    finally:
        os.close(lock)


def renew_locked(request, certbot, cert_dir, profile, config, work, logs):
    provider = request["provider"]
    try:
        record = json.loads(read_private(os.path.join(profile, "profile.json")))
    except (OSError, ValueError):
        raise AcmeError("acme.renewal_profile_missing") from None
    if not isinstance(record, dict) or any(record.get(key) != request[key]
                                           for key in ("provider", "certificate_id", "environment")):
        raise AcmeError("acme.renewal_profile_mismatch")
    if record.get("agree_tos") is not True or (request["environment"] == "production"
                                               and record.get("confirm_production") is not True):
        raise AcmeError("acme.consent_required")
    names = record.get("domains")
    if not isinstance(names, list) or not 1 <= len(names) <= 16:
        raise AcmeError("acme.invalid_domains")
    names = [domain(name, wildcard=provider != "http01") for name in names]

    read_private(os.path.join(config, "renewal", "zelgate.conf"), 65536)
    if provider == "http01":
        webroot(cert_dir)
    else:
        read_private(os.path.join(profile, provider + ".ini"))
    installed_chain = read_private(os.path.join(cert_dir, request["cert_file"]), MAX_PEM)
    installed_key = read_private(os.path.join(cert_dir, request["key_file"]), MAX_PEM)
    not_before, not_after = certificate_dates(installed_chain)

    argv = [certbot, "renew", "--cert-name", "zelgate", "--non-interactive", "--no-random-sleep-on-renew",
            "--no-directory-hooks", "--config-dir", config, "--work-dir", work, "--logs-dir", logs]
    if LOCAL_STAGING and request["environment"] == "staging":
        # certbot sends a dry run to the public staging directory unless told otherwise.
        argv += ["--server", LOCAL_STAGING]
    if request["dry_run"]:
        argv.append("--dry-run")
    run_certbot(argv, RENEW_LIMIT_SECONDS)

    reply = {"provider": provider, "certificate_id": request["certificate_id"],
             "environment": request["environment"], "domains": names, "changed": False, "staged": False,
             "dry_run": request["dry_run"], "not_before_unix": not_before, "not_after_unix": not_after}
    if request["dry_run"]:
        return reply

    chain = read_generated(config, "fullchain.pem")
    key = read_generated(config, "privkey.pem")
    new_before, new_after = certificate_dates(chain)
    now = int(time.time())
    if new_before > now + VALIDITY_MARGIN or new_after <= now + VALIDITY_MARGIN:
        raise AcmeError("acme.certificate_not_valid")
    if chain == installed_chain and key == installed_key:
        return reply
    if new_after < not_after:
        raise AcmeError("acme.renewal_older_certificate")

    stem = "acme-" + hashlib.sha256(chain + b"\0" + key).hexdigest()[:48]
    cert_file, key_file = stem + ".pem", stem + ".key"
    if (staged_count(cert_dir, RENEWED_KEY_RE) >= MAX_RENEWED_STAGED
            and not os.path.lexists(os.path.join(cert_dir, key_file))):
        raise AcmeError("acme.staging_limit")
    for name, data in ((cert_file, chain), (key_file, key)):
        path = os.path.join(cert_dir, name)
        try:
            write_new(path, data)
        except FileExistsError:
            if read_private(path, MAX_PEM) != data:
                raise AcmeError("acme.immutable_output_conflict") from None
    reply.update(changed=True, staged=True, cert_file=cert_file, key_file=key_file,
                 not_before_unix=new_before, not_after_unix=new_after)
    return reply


# The program.

def doctor():
    return {"python": sys.version.split()[0], "certbot": shutil.which("certbot"),
            "providers": sorted(PROVIDERS), "required_plugins": list(REQUIRED_PLUGINS),
            "openssl": shutil.which("openssl"), "automatic_renewal": True, "network_checked": False}


def respond(value):
    sys.stdout.write(json.dumps(value, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zelgate-acme-adapter", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert-dir")
    parser.add_argument("--doctor", action="store_true")
    arguments = parser.parse_args(argv)
    if arguments.doctor:
        respond(doctor())
        return 0
    if not arguments.cert_dir:
        parser.error("--cert-dir is required")
    os.umask(0o077)
    try:
        data = sys.stdin.buffer.read(MAX_INPUT + 1)
        if len(data) > MAX_INPUT:
            raise AcmeError("acme.request_too_large")
        request = json.loads(data)
        if isinstance(request, dict) and request.get("action") == "renew":
            result = renew(request, arguments.cert_dir)
        else:
            result = issue(request, arguments.cert_dir)
    except AcmeError as error:
        respond({"error": error.code})
        return 1
    except (OSError, ValueError):
        respond({"error": "acme.local_io_or_json_error"})
        return 1
    respond(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
