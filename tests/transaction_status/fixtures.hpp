/*
 * Supplies JSON texts as compile-time string views for a test to hand to a reader; nothing here
 * parses or checks them. A whole answer comes first, followed by bare messages without slot or
 * meta. The messages form pairs: a parsed text with account keys as objects, and a raw text with a
 * header and keys as plain strings. Within a pair the account keys and the outer blockhash agree,
 * so the two forms can be compared side by side. The views point at string literals and so stay
 * valid for the whole run.
 */
#pragma once
// Hand-made getTransaction answers of the Quorix RPC. The base64 one has the
// shape and size (about 4 KB) of a real swap answer; the messages are one of
// each form the "transaction" member can carry as JSON.

#include <string_view>

namespace status_test {

// The raw literal ends at the first closing parenthesis followed by a quote, so that pair must not
// occur in the text, not even in a log line. Related numbers agree and have to be changed
// together: the first balance falls from 1983420000 to 1983415000, which is the fee of 5000, and
// token account 1 falls from 125500000 to 25500000, which is 100 at 6 decimals. Token account 2
// starts with uiAmount null beside amount "0", so a reader has to take null there as well as a
// number.
inline constexpr std::string_view kGetTransactionBase64 = R"({
  "slot": 312345678,
  "blockTime": 1733212345,
  "transaction": [
    "9h/4iTJv+pSS7e7uPGafK/IIlOon5onGa2smLkiGuEOPObp2/vjJDFEB++bPmkjVsMChPakApq3LPWQGlIG+IcnHJ7jbjBiPNBqSTH+I36Fhv9sOzGgpGdLmRpL4GUFX8dSvkJiChc96mvfJPVVSJmr+cOeq5tpHYnwuWa8uo3q8hGcK08TTa8CKrR//jrhAbi+Kf8TM5N2fC0EQ2fL6ACXI7+V/N3JPTTfqKxQAQHcTm0GA3zkyJJlixoVyAAWa646hfPN4fg7SnRwLY//XKYN02b10/BGt17nKZQOVImn9Zp9jdu5xh5c3/V9y+NUcSskbbQxI1BoeXsnmoDkoVKhhXu8Qn8G/qeJWNwEojymz1z9qwrae3SwZ8mS+5GKluvIP0n7PFMAR7SAfg2MgrbmLqxaGoo2YASEMdzbz7sWA3PxD/l0Em014p6PruShlyFF+0CER9qZS2jUkhytqMdf/5Fh3RNXreD6Wlo+JvoKFZeB+X314TpBgpyHKgH12M+0SNALzduW/FJZ3PRlhYya+W+WFAzazbxO8rkgWaIITaAWn0b5enydoEP33INAzyk8uU8uK0ZGd1RqfttTVCbpkyM9oA95Q2Douz7rrU0IHGkjLLb1XSrKRUlciN8T7ZZpAFvehG8YsUnHPZPJdbxXMUMS3P0x+YhUTpTzH6ZzXnX/Zx7zk4FsLAfrueOTqW/LMNiJBt9y7LuIUFEIqoCgbwUUNIThjQ/uTVHEhs4FRpYzpSYL1aoZ5o74SZV3OUo6nwFaHOhi45zWByb6HwLxKuKkp4nVaGJeBnqAAEXFMlN3VuhhD+nQXCxsBtZs2tnLTmkRou/NRRAd8TOYxIEqKzYcFHLPj/H9UABYfDM9feVEdNQZkSNNm1FmeIJkY9APA3+4p51lzNYV2Ez+rhhqI34eXbysHVoV4Zw==",
    "base64"
  ],
  "meta": {
    "err": null,
    "status": {"Ok": null},
    "fee": 5000,
    "preBalances": [1983420000, 2039280, 2039280, 1461600, 1, 934087680, 1141440, 0],
    "postBalances": [1983415000, 2039280, 2039280, 1461600, 1, 934087680, 1141440, 0],
    "innerInstructions": [
      {
        "index": 2,
        "instructions": [
          {"programIdIndex": 5, "accounts": [1, 3, 2, 0], "data": "hDDqy4KAEGx3J", "stackHeight": 2},
          {"programIdIndex": 5, "accounts": [2, 3, 4, 7], "data": "gvPSsdGUQ2Z8s", "stackHeight": 2},
          {"programIdIndex": 6, "accounts": [7], "data": "QMqFu4fYGGeUEysFnenhAvBobXTzswhLGvGJpCPAuC6w", "stackHeight": 2}
        ]
      },
      {
        "index": 3,
        "instructions": [
          {"programIdIndex": 5, "accounts": [2, 1, 0], "data": "3QCwqmHZ4mdq", "stackHeight": 2}
        ]
      }
    ],
    "logMessages": [
      "Program ComputeBudget111111111111111111111111111111 invoke [1]",
      "Program ComputeBudget111111111111111111111111111111 success",
      "Program FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd invoke [1]",
      "Program log: Instruction: Swap",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA invoke [2]",
      "Program log: Instruction: TransferChecked",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA consumed 6147 of 183322 compute units",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA success",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA invoke [2]",
      "Program log: Instruction: TransferChecked",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA consumed 6238 of 172418 compute units",
      "Program TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA success",
      "Program data: QMqFu4fYGGeUEysFnenhAvBobXTzswhLGvGJpCPAuC6w",
      "Program FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd consumed 41233 of 199700 compute units",
      "Program return: FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd AQIDBA==",
      "Program FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd success"
    ],
    "preTokenBalances": [
      {
        "accountIndex": 1,
        "mint": "EnQ864BeeMF2xk9dRhaG5uqGktbu8hTTbmJBccnSxNR3",
        "uiTokenAmount": {"uiAmount": 125.5, "decimals": 6, "amount": "125500000", "uiAmountString": "125.5"},
        "owner": "C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV",
        "programId": "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
      },
      {
        "accountIndex": 2,
        "mint": "HZ9tGPpASKbKQM9A6FQkvncG8jhCFCxVQLre8BEV9cXw",
        "uiTokenAmount": {"uiAmount": null, "decimals": 9, "amount": "0", "uiAmountString": "0"},
        "owner": "9urhiEAGAH5ecHnyfRUaiEhK8vh92SzpDcnVj9iv9FRN",
        "programId": "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
      }
    ],
    "postTokenBalances": [
      {
        "accountIndex": 1,
        "mint": "EnQ864BeeMF2xk9dRhaG5uqGktbu8hTTbmJBccnSxNR3",
        "uiTokenAmount": {"uiAmount": 25.5, "decimals": 6, "amount": "25500000", "uiAmountString": "25.5"},
        "owner": "C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV",
        "programId": "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
      },
      {
        "accountIndex": 2,
        "mint": "HZ9tGPpASKbKQM9A6FQkvncG8jhCFCxVQLre8BEV9cXw",
        "uiTokenAmount": {"uiAmount": 0.731964118, "decimals": 9, "amount": "731964118", "uiAmountString": "0.731964118"},
        "owner": "9urhiEAGAH5ecHnyfRUaiEhK8vh92SzpDcnVj9iv9FRN",
        "programId": "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"
      }
    ],
    "rewards": [
      {"pubkey": "AZksB26z95tjxuB1DEHUUUYrJQdC4Mu6v4Xw4wMj7iSP", "lamports": 2500, "postBalance": 934090180, "rewardType": "Fee", "commission": null}
    ],
    "loadedAddresses": {"writable": [], "readonly": []},
    "returnData": {"programId": "FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd", "data": ["AQIDBA==", "base64"]},
    "computeUnitsConsumed": 41683
  },
  "version": 0
})";

// The three account keys cover the states of an optional "source": a string, absent, and null. The
// two instructions cover both parsed shapes: the first has "parsed", here a plain string and not
// an object, and the second has only programId, string accounts and data. stackHeight is null in
// one and absent in the other. The lookup's accountKey is just "x", so the text suits a reader
// that keeps keys as strings and does not decode them.
inline constexpr std::string_view kParsedLegacyMessage = R"({
  "accountKeys": [
    {"pubkey": "C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV", "writable": true, "signer": true, "source": "transaction"},
    {"pubkey": "4XTm6QXMNgVJqGd2u14BZRce7PoVGrBGV7AHGwhkWqTy", "writable": true, "signer": false},
    {"pubkey": "FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd", "writable": false, "signer": false, "source": null}
  ],
  "recentBlockhash": "3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz",
  "instructions": [
    {"program": "spl-memo", "programId": "MemoSq4gqABAXKb96qnH8TysNcWxMyWCqXgDLGmfcHr", "parsed": "hello", "stackHeight": null},
    {"programId": "FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd", "accounts": ["C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV"], "data": "3Bxs4h24hBtQy9rw"}
  ],
  "addressTableLookups": [{"accountKey": "x", "writableIndexes": [1], "readonlyIndexes": []}]
})";

// Here roles come from the header and the key order, not from flags on the keys. With 1 required
// signature and 1 read-only unsigned account, key 0 is a writable signer, key 1 is writable only
// and key 2 is read-only, which matches the flags in kParsedLegacyMessage. Reordering the keys
// would break that match, and also the instruction, whose programIdIndex 2 names the third key and
// whose accounts 0 and 1 name the first two.
inline constexpr std::string_view kRawLegacyMessage = R"({
  "header": {"numRequiredSignatures": 1, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 1},
  "accountKeys": [
    "C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV",
    "4XTm6QXMNgVJqGd2u14BZRce7PoVGrBGV7AHGwhkWqTy",
    "FVHHvx1NFEkaxdRoSdyWiJixmQq6UUFy9VYcECx6XKnd"
  ],
  "recentBlockhash": "3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz",
  "instructions": [{"programIdIndex": 2, "accounts": [0, 1], "data": "3Bxs4h24hBtQy9rw", "stackHeight": null}]
})";

// Signers are listed by key, in "batchSigners" for the message and "stepSigners" for the step. The
// step has its own blockhash and account keys, so a reader that mixes the two levels would pick up
// the wrong blockhash. Its instruction is in the compiled form, with programIdIndex, although the
// message around it is parsed. The step's account key leaves out "source", while the outer keys
// carry "transaction" and "lookupTable".
inline constexpr std::string_view kParsedBatchedMessage = R"({
  "recentBlockhash": "3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz",
  "computeUnitPrice": 1000,
  "batchSigners": ["C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV"],
  "accountKeys": [
    {"pubkey": "C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV", "writable": true, "signer": true, "source": "transaction"},
    {"pubkey": "EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf", "writable": true, "signer": true, "source": "lookupTable"}
  ],
  "steps": [
    {
      "source": "EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf",
      "computeUnitLimit": 200000,
      "recentBlockhash": "6nJtok8hyuJFGAC2VYfFuoG5TjZkGdQBwhQwJcgn9T7Q",
      "accountKeys": [{"pubkey": "EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf", "writable": true, "signer": true}],
      "stepSigners": ["EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf"],
      "instructions": [{"programIdIndex": 0, "accounts": [], "data": ""}]
    }
  ]
})";

// Several numbers sit at the edge of an integer width, so a field that is too narrow fails to
// read. 300 signed accounts do not fit in 8 bits, 65535 is the largest 16-bit value, 4294967295
// the largest 32-bit value and 255 the largest 8-bit value. The indexes are there for their size
// only: with two account keys, 65535 points at nothing, so this text cannot be used to look keys
// up. The outer header says numSignedAccounts where the step's header says numRequiredSignatures.
inline constexpr std::string_view kRawBatchedMessage = R"({
  "header": {"numSignedAccounts": 300, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 2},
  "recentBlockhash": "3fh1VqUoSyHL9rS8GKsqqacwUhR9nLuSxZm2aNgJGrjz",
  "computeUnitPrice": 1000,
  "batchSignerIndexes": [0, 65535],
  "accountKeys": ["C8H4v4c2eA6njjgzvWSrCpLdYg3hWSygoVsi4RkUrzjV", "EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf"],
  "steps": [
    {
      "source": "EottXojYKqY8VDiFEehP21aiR3AAgGvyj65KDhXVS5Xf",
      "header": {"numRequiredSignatures": 1, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 1},
      "computeUnitLimit": 4294967295,
      "recentBlockhash": "6nJtok8hyuJFGAC2VYfFuoG5TjZkGdQBwhQwJcgn9T7Q",
      "accountIndexes": [1, 65535],
      "innerSignerIndexes": [0, 255],
      "instructions": [{"programIdIndex": 1, "accounts": [0], "data": "3Bxs"}]
    }
  ]
})";

}  // namespace status_test
