#!/usr/bin/env python3
"""One DynamoDB request signed with SigV4, for the nimbrel load benchmark.

  ddb_request.py send ENDPOINT OPERATION JSON    sends it; prints the reply,
                                                 exits 1 unless it is a 200
  ddb_request.py wrk ENDPOINT OPERATION JSON     prints a wrk script that sends
                                                 it, signed once, on every request

The signature covers the date; nimbrel accepts it for 15 minutes, which is
far longer than a run. Credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY
(default brisk / brisk), region us-east-1.
"""
import datetime
import hashlib
import hmac
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request


def signed_headers(endpoint, operation, body):
    key = os.environ.get("AWS_ACCESS_KEY_ID", "brisk")
    secret = os.environ.get("AWS_SECRET_ACCESS_KEY", "brisk")
    region, service = "us-east-1", "dynamodb"
    host = urllib.parse.urlparse(endpoint).netloc
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    headers = {
        "content-type": "application/x-amz-json-1.0",
        "host": host,
        "x-amz-date": amz_date,
        "x-amz-target": "DynamoDB_20120810." + operation,
    }
    names = sorted(headers)
    canonical = "\n".join([
        "POST", "/", "",
        "".join(f"{n}:{headers[n]}\n" for n in names),
        ";".join(names),
        hashlib.sha256(body.encode()).hexdigest(),
    ])
    scope = f"{day}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])

    def mac(k, text):
        return hmac.new(k, text.encode(), hashlib.sha256).digest()

    signing_key = mac(mac(mac(mac(("AWS4" + secret).encode(), day), region), service),
                      "aws4_request")
    signature = hmac.new(signing_key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["authorization"] = (f"AWS4-HMAC-SHA256 Credential={key}/{scope}, "
                                f"SignedHeaders={';'.join(names)}, Signature={signature}")
    return headers


def lua_text(text):
    return "\"" + text.replace("\\", "\\\\").replace("\"", "\\\"") + "\""


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("send", "wrk"):
        sys.exit(__doc__)
    mode, endpoint, operation, body = sys.argv[1:]
    body = json.dumps(json.loads(body), separators=(",", ":"))
    headers = signed_headers(endpoint, operation, body)
    if mode == "wrk":
        print('wrk.method = "POST"')
        print(f"wrk.body = {lua_text(body)}")
        for name, value in headers.items():
            if name != "host":
                print(f"wrk.headers[{lua_text(name)}] = {lua_text(value)}")
        return
    request = urllib.request.Request(endpoint + "/", data=body.encode(), headers=headers,
                                     method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            print(reply.read().decode())
    except urllib.error.HTTPError as e:
        print(e.code, e.read().decode(), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
