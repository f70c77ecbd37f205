#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a real-looking input or an edge case of its reader. Targets whose
first byte picks a mode get that byte in front. Run from anywhere; it replaces
the files it writes and leaves others (findings added by hand) alone.
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(data: bytes) -> str:
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = ALPHABET[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def key(fill: int) -> str:
    return b58(bytes([fill]) * 32)


def write(target: str, name: str, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    assert len(data) <= 6000, (target, name, len(data))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def compact(s) -> str:
    return json.dumps(s, separators=(",", ":"))


# ---- request accounts -------------------------------------------------------

def swap_account(status=0, chain=900, mint=b"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", out=1):
    a = bytearray(592)
    a[0] = 1
    a[8] = status
    a[12:44] = bytes([7]) * 32
    a[44:48] = struct.pack("<I", chain)
    a[192:224] = b"swap-0001-2024-12-03-abcdefghijk"[:32].ljust(32, b"\0")
    a[416:416 + len(mint)] = mint
    a[544] = out
    return bytes(a)


def withdrawal_account(status=0, chain=900, mint=b"So11111111111111111111111111111111111111112"):
    a = bytearray(672)
    a[0] = 2
    a[8] = status
    a[12:44] = bytes([9]) * 32
    a[44:48] = struct.pack("<I", chain)
    a[192:224] = b"wd-77".ljust(32, b"\0")
    a[320:320 + len(mint)] = mint
    return bytes(a)


def deposit_account(status=0, chain=8453):
    a = bytearray(504)
    a[0] = 0
    a[232:236] = struct.pack("<I", chain)
    a[236] = status
    return bytes(a)


def message(kind="Swap", data=b"", retry=0, qhash="3xQ9hL6b1tRkS9Yg", **extra):
    m = {
        "transaction_hash": "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW",
        "quorix_transaction_hash": qhash,
        "type": kind,
        "request_account_address": key(0x42),
        "request_account_data": list(data),
        "retry_count": retry,
        "absolute_start_time_ms": 1733212345123,
    }
    m.update(extra)
    return compact(m)


def request_message():
    t = "request_message"
    write(t, "swap", message("Swap", swap_account()))
    write(t, "swap_output_token", message("Swap", swap_account(out=0, chain=8453)))
    write(t, "swap_done", message("Swap", swap_account(status=2)))
    write(t, "swap_status_4", message("Swap", swap_account(status=4)))
    write(t, "swap_bad_chain", message("Swap", swap_account(chain=7)))
    write(t, "swap_request_id_not_utf8", message("Swap", swap_account()[:192] + b"\xff\xfe" + swap_account()[194:]))
    write(t, "withdrawal", message("Withdrawal", withdrawal_account(), retry=3))
    write(t, "withdrawal_mint_not_utf8", message("Withdrawal", withdrawal_account(mint=b"\xc3\x28abc")))
    write(t, "deposit_claim", message("Claim", deposit_account()))
    write(t, "deposit_sweep_done", message("Sweep", deposit_account(status=1)))
    write(t, "account_short", message("Swap", swap_account()[:591]))
    write(t, "account_long", message("Withdrawal", withdrawal_account() + b"\0"))
    write(t, "account_kind_7", message("Swap", b"\x07" + bytes(10)))
    write(t, "account_empty", message("Swap", b""))
    write(t, "type_tagged", message({"Withdrawal": None}, withdrawal_account()))
    write(t, "type_unknown", message("swap", b"\x01"))
    write(t, "hash_null", message("Sweep", deposit_account(), qhash=None))
    m = json.loads(message("Claim", deposit_account()))
    del m["quorix_transaction_hash"]
    write(t, "hash_absent", compact(m))
    write(t, "unknown_key", message("Swap", b"\x00", extra_key={"nested": [1, 2, {"x": None}]}))
    write(t, "retry_max", message("Swap", b"\x01", retry=4294967295))
    write(t, "retry_over", message("Swap", b"\x01", retry=4294967296))
    write(t, "retry_float", message("Swap", b"\x01").replace('"retry_count":0', '"retry_count":1.0'))
    write(t, "byte_256", message("Swap", b"").replace('"request_account_data":[]', '"request_account_data":[1,256]'))
    write(t, "time_negative", message("Swap", b"\x01").replace("1733212345123", "-9223372036854775808"))
    write(t, "array_form", compact(["sig", None, "Sweep", key(1), [0, 1, 2], 0, 5]))
    write(t, "array_form_long", compact(["sig", None, "Sweep", key(1), [], 0, 5, 6]))
    write(t, "duplicate_key", '{"transaction_hash":"a","transaction_hash":"b"}')
    write(t, "missing_fields", '{"transaction_hash":"a"}')
    write(t, "whitespace", " \n\t" + message("Swap", b"\x01") + "\r\n ")
    write(t, "trailing", message("Swap", b"\x01") + "x")
    write(t, "escapes", message("Swap", b"\x01").replace('"sig', '"s\\u00e9\\ud83d\\ude00\\n'))
    write(t, "not_utf8", b'{"transaction_hash":"\xff"}')
    write(t, "cut_utf8", b'{"transaction_hash":"\xe2\x82')
    write(t, "empty", b"")
    write(t, "null", "null")
    write(t, "deep", "[" * 200 + "]" * 200)


# ---- Quorix answers -----------------------------------------------------------

def envelope(result, id_=0):
    return compact({"jsonrpc": "2.0", "result": result, "id": id_})


def account(data, owner=None, space=None):
    v = {"lamports": 5324400, "data": data, "owner": owner or key(0x55), "executable": False,
         "rentEpoch": 18446744073709551615}
    if space is not None:
        v["space"] = space
    return {"context": {"slot": 341197053, "apiVersion": "2.1.6"}, "value": v}


# A zstd frame of the swap account, made once with the zstd tool's format:
# raw blocks only, so no compressor is needed here (magic, frame header with
# the content size, one raw block per 128 KiB).
def zstd_raw_frame(data: bytes) -> bytes:
    out = bytearray(b"\x28\xb5\x2f\xfd")
    # Frame header: single segment, 2-byte content size (256 + n).
    out.append(0x60)
    out += struct.pack("<H", len(data) - 256)
    out += struct.pack("<I", (len(data) << 3) | 1)[:3]  # last block, raw
    out += data
    return bytes(out)


def zstd_rle_frame(byte: int, n: int) -> bytes:
    out = bytearray(b"\x28\xb5\x2f\xfd")
    out.append(0x60)
    out += struct.pack("<H", n - 256)
    out += struct.pack("<I", (n << 3) | 2 | 1)[:3]  # last block, RLE
    out.append(byte)
    return bytes(out)


# A getTransaction result of the Quorix RPC with the shape and size of a real
# swap (kept beside this script).
def quorix_transaction() -> bytes:
    with open(os.path.join(HERE, "seeds", "quorix_get_transaction.json"), "rb") as f:
        return f.read()


def quorix_answer():
    t = "quorix_answer"
    acct, status = b"\x00", b"\x01"
    swap = swap_account()
    write(t, "account_zstd", acct + envelope(account([b64(zstd_raw_frame(swap)), "base64+zstd"])).encode())
    write(t, "account_zstd_rle", acct + envelope(account([b64(zstd_rle_frame(0, 504)), "base64+zstd"])).encode())
    write(t, "account_zstd_two_frames", acct + envelope(account([b64(zstd_rle_frame(1, 300) + zstd_rle_frame(0, 292)), "base64+zstd"])).encode())
    write(t, "account_zstd_cut", acct + envelope(account([b64(zstd_raw_frame(swap)[:40]), "base64+zstd"])).encode())
    write(t, "account_zstd_not_frame", acct + envelope(account([b64(b"not zstd"), "base64+zstd"])).encode())
    write(t, "account_zstd_empty", acct + envelope(account(["", "base64+zstd"])).encode())
    write(t, "account_base64", acct + envelope(account([b64(withdrawal_account()), "base64"], space=672)).encode())
    write(t, "account_base64_unpadded", acct + envelope(account(["AQID", "base64"])).encode().replace(b"AQID", b"AQI"))
    write(t, "account_base64_trailing_bits", acct + envelope(account(["AQJ=", "base64"])).encode())
    write(t, "account_base58", acct + envelope(account([b58(deposit_account()), "base58"])).encode())
    write(t, "account_base58_legacy", acct + envelope(account(b58(b"\0\0\x01\x02\x03"))).encode())
    write(t, "account_base58_bad", acct + envelope(account(["0OIl", "base58"])).encode())
    write(t, "account_binary", acct + envelope(account(["abc", "binary"])).encode())
    write(t, "account_parsed", acct + envelope(account({"program": "spl-token", "parsed": {"info": {"x": 1}}, "space": 165})).encode())
    write(t, "account_encoding_tagged", acct + envelope(account(["AA==", {"base64": None}])).encode())
    write(t, "account_array_form", acct + envelope({"context": {"slot": 1}, "value": [1, ["AA==", "base64"], key(3), True, 0, None]}).encode())
    write(t, "account_null", acct + envelope({"context": {"slot": 1}, "value": None}).encode())
    write(t, "account_no_value", acct + envelope({"context": {"slot": 1}}).encode())
    write(t, "account_bad_owner", acct + envelope(account(["AA==", "base64"], owner="short")).encode())
    write(t, "account_bad_version", acct + envelope({"context": {"slot": 1, "apiVersion": "2.x"}, "value": None}).encode())
    write(t, "result_null", acct + envelope(None).encode())
    write(t, "error_object", acct + b'{"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid param: WrongSize"},"id":0}')
    tx = quorix_transaction()
    write(t, "status_base64", status + b'{"jsonrpc":"2.0","result":' + tx + b',"id":1}')
    small = {"slot": 5, "blockTime": None, "transaction": [b58(b"\x01" + bytes(64)), "base58"],
             "meta": {"err": {"InstructionError": [0, {"Custom": 6001}]}, "status": {"Err": {"InstructionError": [0, {"Custom": 6001}]}},
                      "fee": 5000, "preBalances": [1], "postBalances": [1], "computeUnitsConsumed": 1}, "version": "legacy"}
    write(t, "status_failed", status + envelope(small).encode())
    small["meta"]["err"] = "AccountInUse"
    small["meta"]["status"] = {"Err": {"InsufficientFundsForRent": {"account_index": 2}}}
    write(t, "status_err_unit", status + envelope(small).encode())
    small["meta"] = None
    small["transaction"] = b58(bytes(70))
    write(t, "status_no_meta", status + envelope(small).encode())
    write(t, "status_accounts_list", status + envelope({"slot": 1, "transaction": {"signatures": ["x"], "accountKeys": []}}).encode())
    write(t, "status_missing_slot", status + envelope({"transaction": ["", "base64"]}).encode())
    write(t, "status_batch", status + b'[{"jsonrpc":"2.0","result":1,"id":0}]')
    write(t, "status_not_json", status + b"<html>502 Bad Gateway</html>")


def jsonrpc_envelope():
    t = "jsonrpc_envelope"
    blockhash = {"context": {"slot": 341197053, "apiVersion": "2.1.6"},
                 "value": {"blockhash": "3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz", "lastValidBlockHeight": 318721456}}
    write(t, "blockhash", b"\x00" + envelope(blockhash).encode())
    write(t, "blockhash_bad", b"\x00" + envelope({"context": {"slot": 1}, "value": {"blockhash": "0", "lastValidBlockHeight": -1}}).encode())
    sig = b58(bytes(range(64)))
    write(t, "signature", b"\x01" + envelope(sig).encode())
    write(t, "signature_short", b"\x01" + envelope(sig[:40]).encode())
    write(t, "signature_bad_char", b"\x01" + envelope("0" + sig[1:]).encode())
    write(t, "cross_chain", b"\x02" + envelope({"context": {"slot": 3, "apiVersion": "2.1.6"}, "value": "Submitted"}).encode())
    write(t, "cross_chain_other", b"\x02" + envelope({"context": {"slot": 3}, "value": {"Failed": "x"}}).encode())
    err = lambda code, msg, data=None: compact({"jsonrpc": "2.0", "error": dict({"code": code, "message": msg}, **({"data": data} if data is not None else {})), "id": 0})
    write(t, "error_plain", b"\x00" + err(-32600, "Invalid request").encode())
    write(t, "error_unhealthy", b"\x00" + err(-32005, "Node is behind by 42 slots", {"numSlotsBehind": 42}).encode())
    write(t, "error_unhealthy_null", b"\x00" + err(-32005, "Node is unhealthy", {"numSlotsBehind": None}).encode())
    sim = {"err": {"InstructionError": [1, {"Custom": 1}]}, "logs": ["Program log: Error: insufficient funds"],
           "accounts": None, "unitsConsumed": 2300, "returnData": None, "innerInstructions": None,
           "replacementBlockhash": {"blockhash": "x", "lastValidBlockHeight": 9}}
    write(t, "error_preflight", b"\x00" + err(-32002, "Transaction simulation failed: Error processing Instruction 1: custom program error: 0x1", sim).encode())
    write(t, "error_preflight_bad_data", b"\x00" + err(-32002, "Transaction simulation failed", {"err": 5}).encode())
    write(t, "error_preflight_accounts", b"\x00" + err(-32002, "failed", {"accounts": [None, {"lamports": 1, "data": ["", "base64"], "owner": key(1), "executable": False, "rentEpoch": 0}]}).encode())
    write(t, "error_code_float", b"\x00" + b'{"error":{"code":-32000.5,"message":"x"}}')
    write(t, "error_no_message", b"\x00" + b'{"error":{"code":-32000}}')
    write(t, "error_not_object", b"\x00" + b'{"error":"boom","result":1}')
    write(t, "error_array_form", b"\x00" + b'{"error":[-32601,"Method not found"]}')
    write(t, "duplicate_keys", b"\x00" + b'{"result":1,"result":"' + sig.encode() + b'"}')
    write(t, "no_result", b"\x01" + b'{"jsonrpc":"2.0","id":0}')
    write(t, "null_body", b"\x00" + b"null")
    write(t, "bare_value", b"\x00" + b"42")
    write(t, "batch", b"\x00" + b"[]")
    write(t, "empty", b"\x00")
    write(t, "not_json", b"\x00" + b"Too Many Requests")
    write(t, "many_values", b"\x00" + b"[" + b"0," * 2000 + b"0]")


def svm_transaction():
    t = "svm_transaction"

    def wire(v0, sigs=1):
        b = bytearray([sigs]) + bytes([0xA1]) * 64 * sigs
        if v0:
            b.append(0x80)
        b += bytes([1, 0, 1, 2]) + bytes([0x11]) * 32 + bytes([0x22]) * 32 + bytes([0x33]) * 32
        b += bytes([1, 1, 1, 0, 3, 9, 8, 7])
        if v0:
            b += bytes([1]) + bytes([0x44]) * 32 + bytes([2, 0, 1, 0])
        return bytes(b)

    write(t, "wire_legacy", b"\x01" + wire(False))
    write(t, "wire_v0", b"\x01" + wire(True))
    write(t, "wire_v1", b"\x01" + wire(True).replace(b"\x80\x01\x00\x01", b"\x81\x01\x00\x01", 1))
    write(t, "wire_trailing", b"\x01" + wire(False) + b"\x00")
    write(t, "wire_cut", b"\x01" + wire(True)[:150])
    write(t, "wire_long_prefix", b"\x01" + b"\x80\x80\x04")
    write(t, "wire_nonminimal", b"\x01" + b"\x81\x00" + bytes(64))
    write(t, "wire_no_signatures", b"\x01" + wire(False, 0))
    write(t, "wire_empty", b"\x01")
    vault, mint, owner = key(0x66), "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", key(0x77)

    def bal(i, m, o, amount):
        d = {"accountIndex": i, "mint": m, "uiTokenAmount": {"uiAmount": 1.5, "decimals": 6, "amount": amount, "uiAmountString": "1.5"},
             "programId": "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"}
        if o:
            d["owner"] = o
        return d

    def answer(tx, meta, version=0):
        return b"\x00" + envelope({"slot": 312345678, "transaction": tx, "meta": meta, "version": version, "blockTime": 1718000000}, 1).encode()

    def meta(err=None, pre=(), post=()):
        return {"err": err, "status": {"Ok": None}, "fee": 5000, "preBalances": [1, 2], "postBalances": [1, 2],
                "innerInstructions": [], "logMessages": ["Program log: Instruction: Swap"], "preTokenBalances": list(pre),
                "postTokenBalances": list(post), "rewards": [], "computeUnitsConsumed": 1234}

    swap_meta = meta(pre=[bal(1, mint, vault, "1000")], post=[bal(1, mint, vault, "250001000"), bal(2, mint, owner, "7")])
    write(t, "answer_base64_v0", answer([b64(wire(True)), "base64"], swap_meta))
    write(t, "answer_base58_legacy", answer([b58(wire(False)), "base58"], swap_meta, "legacy"))
    write(t, "answer_legacy_text", answer(b58(wire(False)), meta()))
    write(t, "answer_json_form", answer({"signatures": ["x"], "message": {"accountKeys": [], "instructions": []}}, meta()))
    write(t, "answer_failed", answer([b64(wire(True)), "base64"], meta(err={"InstructionError": [0, "InvalidAccountData"]})))
    write(t, "answer_no_meta", answer([b64(wire(True)), "base64"], None))
    write(t, "answer_bad_wire", answer([b64(wire(True)[:100]), "base64"], meta()))
    write(t, "answer_amount_plus", answer([b64(wire(True)), "base64"], meta(post=[bal(0, mint, vault, "+18446744073709551615")])))
    write(t, "answer_amount_overflow", answer([b64(wire(True)), "base64"], meta(post=[bal(0, mint, vault, "18446744073709551616")])))
    write(t, "answer_no_owner", answer([b64(wire(True)), "base64"], meta(post=[bal(0, mint, None, "5")])))
    write(t, "answer_null_lists", answer([b64(wire(True)), "base64"], {"err": None, "preTokenBalances": None, "postTokenBalances": None}))
    write(t, "answer_not_found", b"\x00" + envelope(None).encode())
    write(t, "answer_no_result", b"\x00" + b'{"jsonrpc":"2.0","id":1}')
    write(t, "answer_error", b"\x00" + b'{"jsonrpc":"2.0","error":{"code":-32009,"message":"Slot 5 was skipped"},"id":1}')
    write(t, "answer_error_bad", b"\x00" + b'{"jsonrpc":"2.0","error":{"code":"x"},"id":1}')
    write(t, "answer_not_object", b"\x00" + b'"result"')
    write(t, "answer_bad_json", b"\x00" + b'{"result":{"slot":1,}}')


# ---- JSON, codecs, .env, URLs, log lines ---------------------------------------

def json_target():
    t = "json"
    docs = {
        "object": '{"a":1,"b":[true,false,null],"c":{"d":"e"}}',
        "numbers": "[0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,-2.5e-7,1e308,1E+2,0.1]",
        "number_huge": "[1e400,-1e400,123456789012345678901234567890]",
        "number_bad": "[01,1.,.5,-,1e,+1,0x10,NaN,Infinity]",
        "strings": '["","a\\"b\\\\c\\/d\\b\\f\\n\\r\\t","\\u0000\\u001f\\u00e9\\u20ac","\\ud83d\\ude00","é€😀"]',
        "lone_surrogate": '["\\ud800"]',
        "low_surrogate": '["\\udc00\\ud800"]',
        "bad_escape": '["\\x41"]',
        "short_hex": '["\\u12"]',
        "control_char": '["a\x01b"]',
        "duplicates": '{"k":1,"k":2,"j":{"k":3,"k":[4]}}',
        "empty_key": '{"":0,"":1}',
        "nested": '{"a":[{"b":[{"c":[[],[{}]]}]}]}',
        "deep_128": "[" * 128 + "]" * 128,
        "deep_129": "[" * 129 + "]" * 129,
        "trailing_comma_array": "[1,2,]",
        "trailing_comma_object": '{"a":1,}',
        "trailing_text": "{} x",
        "whitespace": " \t\r\n[ 1 , 2 ]\n ",
        "bad_whitespace": "\x0c[]",
        "eof_string": '"abc',
        "eof_object": '{"a":',
        "key_not_string": "{1:2}",
        "literals": "[true,false,null,tru,nul]",
        "bom": "\ufeff{}",
        "empty": "",
    }
    for i, (name, doc) in enumerate(docs.items()):
        mode = (i % 3) | ((i // 3 % 2) << 2)
        write(t, name, bytes([mode]) + doc.encode())
    write(t, "answer", b"\x01" + quorix_transaction())
    write(t, "writer_ascii", b"\x80" + b'plain "quoted" \\ text\n\t')
    write(t, "writer_utf8", b"\x80" + "é€😀\u2028".encode())
    write(t, "writer_bad_utf8", b"\x80" + b"\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82")
    write(t, "writer_controls", b"\x80" + bytes(range(32)) + b"\x7f")


def codecs_target():
    t = "codecs"
    write(t, "base58_key", b"\x00" + key(0x42).encode())
    write(t, "base58_zeros", b"\x00" + b"1111" + b58(b"\x01\x02").encode())
    write(t, "base58_signature", b"\x00" + b58(bytes(range(64))).encode())
    write(t, "base58_bad", b"\x00" + b"abc0OIl")
    write(t, "base58_empty", b"\x00")
    write(t, "base58_bytes", b"\x01" + b"\x00\x00\xff\x10\x20")
    write(t, "base58_bytes_zero", b"\x01" + bytes(40))
    write(t, "base64_text", b"\x02" + b64(bytes(range(40))).encode())
    write(t, "base64_pad1", b"\x02" + b"AQI=")
    write(t, "base64_pad2", b"\x02" + b"AQ==")
    write(t, "base64_no_pad", b"\x02" + b"AQ")
    write(t, "base64_bits", b"\x02" + b"AR==")
    write(t, "base64_bad", b"\x02" + b"A*==")
    write(t, "base64_inner_pad", b"\x02" + b"AQ==AQ==")
    write(t, "base64_bytes", b"\x03" + bytes(range(256))[:97])
    write(t, "compact_u16", b"\x04" + bytes([0x00, 0x7f, 0x80, 0x01, 0xff, 0x7f, 0xff, 0xff, 0x03]))
    write(t, "compact_u16_over", b"\x04" + bytes([0xff, 0xff, 0x04]))
    write(t, "compact_u16_nonminimal", b"\x04" + bytes([0x80, 0x00]))
    write(t, "compact_u16_long", b"\x04" + bytes([0x80, 0x80, 0x80, 0x01]))
    write(t, "compact_u16_cut", b"\x04" + bytes([0x80]))
    write(t, "zstd_raw", bytes([5 + 7 * 12]) + zstd_raw_frame(swap_account()))
    write(t, "zstd_rle", bytes([5 + 7 * 20]) + zstd_rle_frame(0x41, 4096))
    write(t, "zstd_rle_over_bound", bytes([5 + 7 * 8]) + zstd_rle_frame(0x41, 4096))
    write(t, "zstd_two_frames", bytes([5 + 7 * 16]) + zstd_rle_frame(1, 300) + zstd_rle_frame(2, 400))
    write(t, "zstd_trailing", bytes([5 + 7 * 16]) + zstd_rle_frame(1, 300) + b"\x00")
    write(t, "zstd_cut", bytes([5 + 7 * 16]) + zstd_raw_frame(bytes(300))[:20])
    write(t, "zstd_skippable", bytes([5 + 7 * 16]) + b"\x50\x2a\x4d\x18\x04\x00\x00\x00abcd" + zstd_rle_frame(1, 260))
    write(t, "zstd_big_window", bytes([5 + 7 * 10]) + b"\x28\xb5\x2f\xfd\x00\x58\x01\x00\x00")
    write(t, "zstd_text", bytes([5]) + b"plain text, not a frame")
    write(t, "borsh", b"\x06" + b"\x00\x01" + b"\x01\x04\x03\x02\x01" + b"\x02" + bytes(range(8)) + b"\x03\x05hello")
    write(t, "borsh_hash", b"\x06" + b"\x00\x01" + b"\x03\x58" + b58(bytes(range(64))).encode()[:88])
    write(t, "borsh_empty_text", b"\x06" + b"\x03\x00")


def dotenv_target():
    t = "dotenv"
    files = {
        "worker": (
            "# ostrel worker\n"
            "AMQP_URL=amqp://guest:guest@127.0.0.1:5672/%2f\n"
            "export QUORIX_RPC_URLS=\"http://127.0.0.1:8899,http://127.0.0.1:8900\"\n"
            "SWEEP_KEYPAIR='[1,2,3]'\n"
            "OSTREL_LOG=common::poller=debug,info  # trailing comment\n"
            "\n"
            "MAX_RETRY_COUNT=5\n"
        ),
        "substitution": "BASE=/srv\nDATA=$BASE/data\nLOGS=${BASE}/logs\nHOMEDIR=$HOME\nPW=\"${AMQP_PASSWORD}!\"\nNONE=$UNSET.\nLIT='$BASE'\nDOLLAR=a$ b$1\n",
        "double_quoted": 'A="line1\\nline2\\t\\"q\\" \\\\ \\$HOME \\q"\nB="multi\nline"\n',
        "single_multiline": "A='first\nsecond'\nB=after\n",
        "crlf": "A=1\r\nB=\"2\"\r\n# c\r\n",
        "bom": "\ufeffA=1\n",
        "blank_and_comments": "\n   \n\t# only\n  # indented\n",
        "export_forms": "export A=1\nexport\tB=2\nexport=3\nexportC=4\n",
        "hash_in_value": "A=a#b\nB=a #b\nC=\"#\"\n",
        "bad_key": "1A=1\nB=2\n",
        "no_equals": "A=1\nJUSTAKEY\nC=3\n",
        "after_quote": "A='x' y\nB=2\n",
        "unterminated": "A=1\nB=\"never closed\nC=3\n",
        "bad_brace": "A=${B\nC=1\n",
        "empty_brace": "A=${}\n",
        "nul": "A=1\nB=x\x00y\nC=3\n",
        "empty_value": "A=\nB=''\nC=\"\"\n",
        "spaces": "  A  =  spaced value  \t\n",
        "repeated": "A=1\nA=2\nB=$A\n",
        "chain": "A=x\nB=$A$A\nC=$B$B\nD=$C$C\n",
        "empty": "",
    }
    for name, text in files.items():
        write(t, name, text.encode())
    write(t, "not_utf8", b"A=\xff\xfe\nB=ok\n")


def redact_target():
    t = "redact_url"
    urls = {
        "amqp": "amqp://guest:s3cret@127.0.0.1:5672/%2f",
        "amqps_query": "amqps://user:pw@rabbit.internal:5671/vhost?heartbeat=10&cacertfile=/x",
        "rpc_key_path": "https://mainnet.helius-rpc.com/v2/abcdef0123456789",
        "rpc_key_query": "https://rpc.example.com/?api-key=abc#frag",
        "plain": "http://127.0.0.1:8899",
        "slash": "http://127.0.0.1:8899/",
        "no_scheme": "user:pw@host:5672/path",
        "at_in_path": "https://user:p/w@host/x",
        "at_in_query": "https://host/path?u=a@b",
        "two_ats": "amqp://a@b:c@host:1/",
        "ipv6": "http://[::1]:8899/rpc",
        "fragment_only": "http://host#x",
        "query_only": "http://host?x=1",
        "double_scheme": "http://x://y@z/",
        "only_scheme": "https://",
        "dots": "https://...",
        "empty": "",
        "port_only": ":5672",
        "userinfo_only": "amqp://guest:guest@",
        "at_after_host": "http://host@",
        "scheme_in_path": "http://host/x://y",
        "percent_at": "amqp://us%40er:pw@host/",
        "spaces": " http://host/ a ",
        "relative": "/v2/key",
        "hash_in_password": "amqp://u:p#w@host/",
        "question_in_password": "amqp://u:p?w@host:5672",
    }
    for name, url in urls.items():
        write(t, name, url)


def log_target():
    t = "log_line"
    sep = b"\xff"
    write(t, "plain", b"\x02" + b"Message requeued with retry count: 1" + sep + b"http://127.0.0.1:8899" + sep + b"{\"ok\":true}")
    write(t, "colour", b"\x84" + b"Connection closed" + sep + b"amqp://127.0.0.1:5672" + sep + b"text")
    write(t, "newlines", b"\x03" + b"line1\nline2\r\nforged  INFO x: y" + sep + b"a\tb" + sep + b"\x00nul")
    write(t, "escapes", b"\x84" + b"\x1b[31mred\x1b[0m \x07bell \x7fdel" + sep + "\u0085\u009b[2J".encode() + sep + b"\x1b]0;title\x07")
    write(t, "bad_utf8", b"\x01" + b"\xc3\x28 \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf" + sep + sep + b"\x80")
    write(t, "utf8", b"\x00" + "é€😀 \u2028 \u200b".encode() + sep + "ünïcode".encode() + sep + "\"quoted\" \\".encode())
    # Escapes grow a value about five times: these reach the cut.
    write(t, "long", b"\x04" + b"\x01" * 1500 + b"\x1b" * 200 + "é".encode() * 50 + sep + b"\n" * 300 + sep + b"y" * 100)
    write(t, "empty", b"")
    # The cut falls inside a run of two-byte characters, one byte short, on
    # an escape, and exactly at the cap.
    write(t, "cut_in_character", b"\x00" + b"\x01" * 1637 + "é".encode() * 10)
    write(t, "cut_before_escape", b"\x00" + b"\x01" * 1638 + b"ab\x02")
    write(t, "cut_exact", b"\x00" + b"\x01" * 1638 + b"ab")
    write(t, "cut_on_bad_byte", b"\x00" + b"\x01" * 1637 + b"\x80\x80\x80")
    for level in range(5):
        write(t, "level_%d" % level, bytes([level]) + b"Error parsing message: Some(Error(\"expected value\", line: 1, column: 1))")
    write(t, "json_body", b"\x02" + b"answer" + sep + b"https://rpc/...?" + sep + b'{"jsonrpc":"2.0","error":{"code":-32005,"message":"Node is behind\\n"}}')
    write(t, "debug_quote", b"\x01" + sep + sep + "tab\there \"q\" back\\slash \u00ff \u0000".encode())
    write(t, "only_separators", b"\x83" + sep * 5)
    write(t, "c1_controls", b"\x00" + "".join(chr(c) for c in range(0x80, 0xA0)).encode())
    write(t, "all_ascii", b"\x00" + bytes(range(0x7F)))


if __name__ == "__main__":
    request_message()
    quorix_answer()
    jsonrpc_envelope()
    svm_transaction()
    json_target()
    codecs_target()
    dotenv_target()
    redact_target()
    log_target()
