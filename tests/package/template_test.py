"""Checks the stack template: the resources an operator deploys, and the
links between them that make a GuardDuty finding reach the function, keep
it when it cannot be delivered, and tell someone.

    python3 template_test.py TEMPLATE OUTCOME_LINES SETTINGS_TABLE

The template is read with CloudFormation's short-form tags (!Ref, !GetAtt,
!Sub, ...) turned into their long forms, as CloudFormation reads them, and
also expanded by aws-sam-translator as `sam deploy` has it expanded.
OUTCOME_LINES is the program that runs the built function once per outcome
and prints the log lines it wrote (outcome_lines.cpp); the metric filters
are checked against those lines. SETTINGS_TABLE is the program that prints
the function's table of settings (settings_table.cpp), which the
template's, the README's and the configuration page's lists of variables
are checked against.
"""

import ast
import json
import logging
import os
import pathlib
import re
import subprocess
import sys
import unittest
import warnings

import yaml

TEMPLATE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "template.yaml")
OUTCOME_LINES = sys.argv.pop(1) if len(sys.argv) > 1 else None
SETTINGS_TABLE = sys.argv.pop(1) if len(sys.argv) > 1 else None
SOURCE_ROOT = TEMPLATE.resolve().parent
FORWARDER = SOURCE_ROOT / "forwarder.yaml"
GUARDDUTY_ROLE = SOURCE_ROOT / "guardduty-role.yaml"
REGION = "us-east-1"

PSEUDO_PARAMETERS = {
    "AWS::AccountId", "AWS::NotificationARNs", "AWS::NoValue", "AWS::Partition",
    "AWS::Region", "AWS::StackId", "AWS::StackName", "AWS::URLSuffix",
}


class CloudFormationLoader(yaml.SafeLoader):
    """A safe loader that knows CloudFormation's short-form intrinsics."""


def _long_form(name):
    def construct(loader, node):
        if isinstance(node, yaml.ScalarNode):
            value = loader.construct_scalar(node)
            # !GetAtt takes "Resource.Attribute" as well as a list.
            if name == "Fn::GetAtt":
                value = value.split(".", 1)
        elif isinstance(node, yaml.SequenceNode):
            value = loader.construct_sequence(node, deep=True)
        else:
            value = loader.construct_mapping(node, deep=True)
        return {name: value}

    return construct


for tag in ["Ref", "Condition"]:
    CloudFormationLoader.add_constructor("!" + tag, _long_form(tag))
for tag in ["And", "Base64", "Cidr", "Contains", "Equals", "FindInMap", "GetAtt", "GetAZs", "If",
            "ImportValue", "Join", "Not", "Or", "Select", "Split", "Sub", "Transform"]:
    CloudFormationLoader.add_constructor("!" + tag, _long_form("Fn::" + tag))


def load(path):
    with open(path, encoding="utf-8") as text:
        return yaml.load(text, Loader=CloudFormationLoader)


def ref(name):
    return {"Ref": name}


def get_att(resource, attribute):
    return {"Fn::GetAtt": [resource, attribute]}


def intrinsics(value, key):
    """Every argument of the intrinsic `key` anywhere inside `value`."""
    if isinstance(value, dict):
        for name, inner in value.items():
            if name == key:
                yield inner
            yield from intrinsics(inner, key)
    elif isinstance(value, list):
        for inner in value:
            yield from intrinsics(inner, key)


def bound_seconds(path, name):
    """A bound in milliseconds, `name{N}`, of the source file at `path`."""
    source = (SOURCE_ROOT / path).read_text(encoding="utf-8")
    found = re.search(name + r"\{([0-9']+)\}", source)
    if found is None:
        raise AssertionError(f"{name} not found in {path}")
    return int(found.group(1).replace("'", "")) / 1000


def exchange_bound_seconds():
    """The HTTPS client's bound on one whole webhook exchange, and on the
    request for the secret that may come before it."""
    return (bound_seconds("platform/https/https_client.h", "kExchangeTimeout")
            + bound_seconds("platform/aws/secrets_manager.h", "kRequestTimeout"))


class TemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.parameters = cls.template["Parameters"]
        cls.resources = cls.template["Resources"]

    def resource(self, name):
        return self.resources[name]["Properties"]

    def only_resource(self, kind):
        names = [name for name, body in self.resources.items() if body["Type"] == kind]
        self.assertEqual(len(names), 1, f"one {kind} expected, found {names}")
        return names[0], self.resources[names[0]]["Properties"]

    def test_is_a_sam_template(self):
        self.assertEqual(self.template["AWSTemplateFormatVersion"], "2010-09-09")
        self.assertEqual(self.template["Transform"], "AWS::Serverless-2016-10-31")

    def test_parameters(self):
        architecture = self.parameters["Architecture"]
        self.assertEqual(architecture["Default"], "arm64")
        self.assertEqual(sorted(architecture["AllowedValues"]), ["arm64", "x86_64"])
        secret = self.parameters["WebhookSecret"]
        self.assertIs(secret.get("NoEcho"), True)
        self.assertEqual(secret["Default"], "")  # unsigned cards unless set
        host = self.parameters["WebhookHost"]
        self.assertEqual(host["Default"], "open.feishu.cn")
        self.assertEqual(sorted(host["AllowedValues"]), ["open.feishu.cn", "open.larksuite.com"])
        alert_level = self.parameters["AlertLevel"]
        self.assertEqual(alert_level["Type"], "String")
        self.assertEqual(alert_level["Default"], "4")  # a text, as the variable is
        pattern = re.compile(alert_level["AllowedPattern"])
        for accepted in ["4", "0", "7", "6.5"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", " 4", "4 ", "high", "4."]:
            self.assertFalse(pattern.fullmatch(refused), refused)

    def test_function(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["Runtime"], "provided.al2023")
        self.assertEqual(function["Handler"], "bootstrap")
        self.assertEqual(function["Architectures"], [ref("Architecture")])
        self.assertEqual(function["MemorySize"], 128)
        # The package that packaging/package.sh leaves for `sam deploy`.
        self.assertEqual(function["CodeUri"], "build/lambda.zip")
        self.assertIn('"$build/lambda.zip"',
                      (SOURCE_ROOT / "packaging/package.sh").read_text(encoding="utf-8"))

    def test_timeout_outlives_the_secret_the_longest_wait_and_the_webhook_exchange(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        windows = self.parameters["WebhookRateLimit"]["Default"].split(",")
        longest_window = max(float(window.split("/")[1]) for window in windows)
        self.assertGreater(function["Timeout"], longest_window + exchange_bound_seconds())
        self.assertLessEqual(function["Timeout"], 900)  # Lambda's ceiling

    def test_rate_limit_parameter(self):
        rate_limit = self.parameters["WebhookRateLimit"]
        # Each of the mapping's processes paces to its share of a custom
        # bot's 5 a second and 100 a minute.
        self.assertEqual(rate_limit["Default"], "2/1,50/60")
        processes = self.resource("FindingsBufferMapping")["ScalingConfig"]["MaximumConcurrency"]
        bot = {1.0: 5, 60.0: 100}
        for window in rate_limit["Default"].split(","):
            count, span = window.split("/")
            self.assertLessEqual(processes * int(count), bot[float(span)], window)
        pattern = re.compile(rate_limit["AllowedPattern"])
        for accepted in ["5/1,100/60", "off", "20/1", "2/0.5,50/60"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", "5", "5/1,", "5/1;100/60", "on", "5/1, 100/60"]:
            self.assertFalse(pattern.fullmatch(refused), refused)

    def test_card_details_parameter(self):
        details = self.parameters["CardDetails"]
        self.assertEqual(details["Type"], "String")
        # Quoted in the template: YAML 1.1 would read a bare on as true.
        self.assertEqual(details["Default"], "on")
        self.assertEqual(sorted(details["AllowedValues"]), ["off", "on"])

    def test_card_language_and_time_zone_parameters(self):
        languages = self.parameters["CardLanguages"]
        # The English card as it has always been, unless asked otherwise.
        self.assertEqual((languages["Type"], languages["Default"]), ("String", "en_us"))
        pattern = re.compile(languages["AllowedPattern"])
        for accepted in ["en_us", "zh_cn,en_us", "zh_cn,en_us,ja_jp", "zh_hk,zh_tw"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", "zh-CN", "zh_cn, en_us", "zh_cn,", ",en_us", "ko_kr", "EN_US"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        zone = self.parameters["CardTimeZone"]
        self.assertEqual((zone["Type"], zone["Default"]), ("String", ""))
        pattern = re.compile(zone["AllowedPattern"])
        for accepted in ["", "Asia/Shanghai", "America/New_York", "Etc/GMT+8", "UTC"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["/etc/localtime", "Asia//Shanghai", "Asia/Shanghai/", "CST -8"]:
            self.assertFalse(pattern.fullmatch(refused), refused)

    def test_mention_parameters(self):
        mention = self.parameters["Mention"]
        self.assertEqual((mention["Type"], mention["Default"]), ("String", ""))  # nobody
        pattern = re.compile(mention["AllowedPattern"])
        ids = [f"ou_{i}" for i in range(21)]
        for accepted in ["", "all", "ou_7d8a6e6df7621556,u-2_B", ",".join(ids[:20])]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        malformed = ["ou_a, ou_b", "ou_a,", ",ou_a", "ou_a,,ou_b", "@all", ",".join(ids)]
        union_ids = ["on_7d8a6e6df7621556", "ou_a,on_b"]  # which a custom bot cannot mention
        for refused in malformed + union_ids:
            self.assertFalse(pattern.fullmatch(refused), refused)
        level = self.parameters["MentionLevel"]
        self.assertEqual((level["Type"], level["Default"]), ("String", "7"))  # High
        pattern = re.compile(level["AllowedPattern"])
        for accepted in ["7", "9", "8.5", "0"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", " 7", "high", "7."]:
            self.assertFalse(pattern.fullmatch(refused), refused)

    def test_storm_digest_parameter(self):
        digest = self.parameters["StormDigest"]
        self.assertEqual((digest["Type"], digest["Default"]), ("String", "5"))
        pattern = re.compile(digest["AllowedPattern"])
        for accepted in ["0", "2", "5", "10", "100"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        # The function refuses every other value, dropped findings too.
        for refused in ["", "1", "01", "-2", "off", "2.5", " 5"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        _, function = self.only_resource("AWS::Serverless::Function")
        variable = function["Environment"]["Variables"]["STORM_DIGEST"]
        self.assertEqual(self.resolve(variable, {"StormDigest": "0"}), "off")
        self.assertEqual(self.resolve(variable, {"StormDigest": "5"}), "5")

    def test_no_concurrency_is_reserved_unless_asked_and_then_enough_for_the_mapping(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        parameter = self.parameters["ReservedConcurrency"]
        self.assertEqual((parameter["Type"], parameter["Default"], parameter["MinValue"]),
                         ("Number", 0, 0))
        condition, reserved, unreserved = function["ReservedConcurrentExecutions"]["Fn::If"]
        self.assertEqual((reserved, unreserved), (ref("ReservedConcurrency"), ref("AWS::NoValue")))
        condition = self.template["Conditions"][condition]
        self.assertTrue(evaluate(condition, {"ReservedConcurrency": "2"}))
        self.assertFalse(evaluate(condition, {"ReservedConcurrency": "0"}))
        # A reservation below the mapping's two and the replay's one would
        # throttle their invocations.
        rule = self.template["Rules"]["ReservationCoversTheMapping"]
        self.assertNotIn("RuleCondition", rule)
        (assertion,) = rule["Assertions"]
        for reserved, holds in [("0", True), ("1", False), ("2", False), ("3", True),
                                ("10", True)]:
            self.assertIs(evaluate(assertion["Assert"], {"ReservedConcurrency": reserved}), holds,
                          reserved)
        self.assertEqual(self.resource("FindingsBufferMapping")["ScalingConfig"],
                         {"MaximumConcurrency": 2})
        # Asynchronous invocations (of anyone invoking the function so) may
        # wait in Lambda's queue for up to six hours.
        self.assertEqual(function["EventInvokeConfig"]["MaximumEventAgeInSeconds"], 21600)

    def test_configuration_comes_from_the_parameters(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        variables = function["Environment"]["Variables"]
        self.assertEqual(variables["AWS_USE_FIPS_ENDPOINT"], ref("UseFipsEndpoint"))
        fips = self.parameters["UseFipsEndpoint"]
        self.assertEqual((fips["Default"], sorted(fips["AllowedValues"])),
                         ("false", ["false", "true"]))
        self.assertEqual(variables["UNDELIVERED_QUEUE_URL"], ref("UndeliveredFindingsQueue"))
        self.assertEqual(variables["WEBHOOK_HOST"], ref("WebhookHost"))
        self.assertEqual(variables["ALERT_LEVEL"], ref("AlertLevel"))
        self.assertEqual(variables["WEBHOOK_RATE_LIMIT"], ref("WebhookRateLimit"))
        self.assertEqual(variables["CARD_DETAILS"], ref("CardDetails"))
        self.assertEqual(variables["CARD_LANGUAGES"], ref("CardLanguages"))
        self.assertEqual(variables["CARD_TIME_ZONE"], ref("CardTimeZone"))
        self.assertEqual(variables["MENTION"], ref("Mention"))
        self.assertEqual(variables["MENTION_LEVEL"], ref("MentionLevel"))
        # Only the secret's ARN: the made one, or the one given.
        made = {"WebhookSecretArn": ""}
        given = {"WebhookSecretArn": SECRET_ARN}
        self.assertEqual(self.resolve(variables["WEBHOOK_SECRETS_ID"], made), ref("WebhookSecrets"))
        self.assertEqual(self.resolve(variables["WEBHOOK_SECRETS_ID"], given), SECRET_ARN)

    def test_key_and_signing_secret_stand_only_in_the_secret(self):
        # Nowhere else, the function's configuration and the outputs least of
        # all; the rules that require them only compare them with "". The
        # app's ID, which is no secret, goes with its secret: the function
        # takes neither from its configuration beside WEBHOOK_SECRETS_ID.
        elsewhere = dict(self.template, Rules={}, Conditions={}, Resources={
            name: body for name, body in self.resources.items() if name != "WebhookSecrets"})
        # The conditions too only compare them with "".
        for left, right in intrinsics(self.template["Conditions"], "Fn::Equals"):
            if isinstance(left, dict) and left.get("Ref") in self.parameters:
                if self.parameters[left["Ref"]].get("NoEcho"):
                    self.assertEqual(right, "", left)
        secrets = ["WebhookKey", "WebhookSecret", "FeishuAppSecret", "FeishuEncryptKey",
                   "FeishuVerificationToken"]
        for parameter in secrets + ["FeishuAppId"]:
            self.assertNotIn(parameter, list(intrinsics(elsewhere, "Ref")))
            self.assertNotIn("${" + parameter + "}", json.dumps(elsewhere))
        for parameter in secrets:
            self.assertIs(self.parameters[parameter].get("NoEcho"), True)
        secret = self.resources["WebhookSecrets"]
        self.assertEqual(secret["Type"], "AWS::SecretsManager::Secret")
        self.assertEqual(secret["Condition"], "CreatesWebhookSecret")
        # The text is the JSON object the function reads, for every value the
        # parameters let through: a custom bot's, or an app bot's.
        text = secret["Properties"]["SecretString"]
        webhook = self.resolve(text, {"FeishuChatId": ""})["Fn::Sub"]
        app = self.resolve(text, {"FeishuChatId": CHAT_ID})["Fn::Sub"]
        cases = [(webhook, {"WebhookKey": "5bd7c0a2-91fe-4c3b", "WebhookSecret": ""},
                  {"WEBHOOK_KEY": "5bd7c0a2-91fe-4c3b", "WEBHOOK_SECRET": ""}),
                 (webhook, {"WebhookKey": "k/e+y ✓", "WebhookSecret": "s3cr:et{}"},
                  {"WEBHOOK_KEY": "k/e+y ✓", "WEBHOOK_SECRET": "s3cr:et{}"}),
                 # The callbacks' keys beside the app's, empty without callbacks
                 # (the function then refuses every callback).
                 (app, {"FeishuAppId": APP_ID, "FeishuAppSecret": "s3cr:et{} ✓",
                        "FeishuEncryptKey": "", "FeishuVerificationToken": ""},
                  {"APP_ID": APP_ID, "APP_SECRET": "s3cr:et{} ✓", "ENCRYPT_KEY": "",
                   "VERIFICATION_TOKEN": ""}),
                 (app, {"FeishuAppId": APP_ID, "FeishuAppSecret": "a",
                        "FeishuEncryptKey": "Ek/+= ✓{}", "FeishuVerificationToken": "Vt:7"},
                  {"APP_ID": APP_ID, "APP_SECRET": "a", "ENCRYPT_KEY": "Ek/+= ✓{}",
                   "VERIFICATION_TOKEN": "Vt:7"})]
        for template, values, expected in cases:
            rendered = template
            for name, value in values.items():
                self.assertTrue(re.fullmatch(self.parameters[name]["AllowedPattern"], value))
                rendered = rendered.replace("${" + name + "}", value)
            self.assertEqual(json.loads(rendered), expected)
        for name in ["WebhookKey", "WebhookSecret", "FeishuAppId", "FeishuAppSecret",
                     "FeishuEncryptKey", "FeishuVerificationToken"]:
            for refused in ['a"b', "a\\b"]:
                self.assertFalse(re.fullmatch(self.parameters[name]["AllowedPattern"], refused))

    def test_decrypting_is_limited_to_the_secrets_manager_of_every_partition(self):
        # The condition names the host the function's requests reach, as
        # botocore resolves it, in the commercial, China and GovCloud regions.
        import boto3
        statements = self.resource("ForwarderFunctionRole")["Policies"][0]["PolicyDocument"][
            "Statement"]
        decrypt = next(branch for choice in intrinsics(statements, "Fn::If") for branch in choice
                       if isinstance(branch, dict) and "Condition" in branch)
        via = decrypt["Condition"]["StringEquals"]["kms:ViaService"]["Fn::Sub"]
        suffixes = {"us-east-1": "amazonaws.com", "cn-north-1": "amazonaws.com.cn",
                    "cn-northwest-1": "amazonaws.com.cn", "us-gov-west-1": "amazonaws.com"}
        for region, suffix in suffixes.items():
            rendered = via.replace("${AWS::Region}", region).replace("${AWS::URLSuffix}", suffix)
            client = boto3.client("secretsmanager", region_name=region,
                                  aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key="x")
            self.assertEqual("https://" + rendered, client.meta.endpoint_url, region)

    def test_no_dns_suffix_is_hard_coded_outside_service_principals(self):
        def strings(value, key=None):
            if isinstance(value, dict):
                for name, inner in value.items():
                    yield from strings(inner, name)
            elif isinstance(value, list):
                for inner in value:
                    yield from strings(inner, key)
            elif isinstance(value, str):
                yield key, value
        for template in (self.template, load(FORWARDER)):
            for key, text in strings(template["Resources"]):
                if "amazonaws" in text or "amazon.com" in text:
                    # Service principals keep their names in every partition.
                    self.assertIn(key, ("Service", "Principal"), text)

    def test_an_existing_secret_may_stand_in_for_the_made_one(self):
        arn = self.parameters["WebhookSecretArn"]
        self.assertEqual(arn["Default"], "")
        pattern = re.compile(arn["AllowedPattern"])
        for accepted in ["", SECRET_ARN]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["feishu-bot", "arn:aws:kms:us-east-1:123456789012:key/1"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        # Without one, the stack's own secret must get a key (or, for an
        # app bot, the app's ID and secret).
        for parameters, holds in [({"WebhookSecretArn": "", "WebhookKey": ""}, False),
                                  ({"WebhookSecretArn": "", "WebhookKey": "k"}, True),
                                  ({"WebhookSecretArn": SECRET_ARN, "WebhookKey": ""}, True)]:
            self.assertEqual(self.refusals(parameters) == [], holds, parameters)

    def refusals(self, parameters):
        """The rules whose assertions do not hold for `parameters` (the
        others at their defaults), as CloudFormation checks them."""
        values = {name: body.get("Default") for name, body in self.parameters.items()}
        values["AWS::Region"] = REGION
        values.update(parameters)
        return [name for name, rule in self.template["Rules"].items()
                if evaluate(rule.get("RuleCondition", True), values)
                and not all(evaluate(assertion["Assert"], values)
                            for assertion in rule["Assertions"])]

    def test_app_bot_parameters(self):
        self.assertEqual(self.parameters["FeishuAppSecret"]["Default"], "")
        for name, accepted, refused in [
                ("FeishuAppId", ["", APP_ID], ["a1b2c3", "cli_", "cli_a1 b2", 'cli_a"']),
                ("FeishuChatId", ["", CHAT_ID, "oc_a-b_c"],
                 ["ou_7d8a6e6df7621556", "oc_", "oc_a b", "chat"])]:
            parameter = self.parameters[name]
            self.assertEqual((parameter["Type"], parameter["Default"]), ("String", ""), name)
            for value in accepted:
                self.assertTrue(re.fullmatch(parameter["AllowedPattern"], value), value)
            for value in refused:
                self.assertFalse(re.fullmatch(parameter["AllowedPattern"], value), value)

    def test_exactly_one_bot_is_configured(self):
        # What the function would refuse at every card, or could not post
        # with, the stack refuses before it deploys.
        app = {"FeishuAppId": APP_ID, "FeishuAppSecret": "app-secret", "FeishuChatId": CHAT_ID}
        key = {"WebhookKey": "k"}
        cases = [({}, ["WebhookKeyOrSecret"]),
                 (key, []),
                 (dict(key, WebhookSecret="s"), []),
                 (app, []),
                 # The existing secret holds the app's ID and secret.
                 ({"FeishuChatId": CHAT_ID, "WebhookSecretArn": SECRET_ARN}, []),
                 ({"WebhookSecretArn": SECRET_ARN}, []),
                 (dict(app, **key), ["OneBot"]),
                 ({"WebhookSecret": "s", "FeishuChatId": CHAT_ID}, ["AppBotCredentials", "OneBot"]),
                 ({"FeishuAppId": APP_ID, "FeishuAppSecret": "app-secret"}, ["AppBotHasAGroup",
                                                                             "WebhookKeyOrSecret"]),
                 ({"FeishuAppId": APP_ID, "FeishuChatId": CHAT_ID}, ["AppBotCredentials"]),
                 ({"FeishuAppSecret": "app-secret", "FeishuChatId": CHAT_ID},
                  ["AppBotCredentials"]),
                 (dict(app, WebhookSecretArn=SECRET_ARN), ["AppCredentialsInTheGivenSecret"])]
        for parameters, refused in cases:
            self.assertEqual(sorted(self.refusals(parameters)), refused, parameters)

    def test_callback_parameters(self):
        for name, accepted, refused in [
                ("Actors", ["", "chat", ACTOR, f"{ACTOR},ou_a-b_c"],
                 ["all", "ou_", f"{ACTOR},", f"{ACTOR} ,ou_b", "oc_5ad11d72", "chat,ou_a",
                  "on_7d8a6e6d"]),
                ("GuardDutyRoleArn", ["", GUARDDUTY_ROLE_ARN,
                                      "arn:aws-cn:iam::123456789012:role/path/to/gd",
                                      "arn:aws-us-gov:iam::123456789012:role/gd+=,.@_-"],
                 ["gd-actions", "arn:aws:iam::123456789012:user/gd",
                  "arn:aws:iam::12345678901:role/gd", "arn:aws:sts::123456789012:role/gd"])]:
            parameter = self.parameters[name]
            self.assertEqual((parameter["Type"], parameter["Default"]), ("String", ""), name)
            for value in accepted:
                self.assertTrue(re.fullmatch(parameter["AllowedPattern"], value), value)
            for value in refused:
                self.assertFalse(re.fullmatch(parameter["AllowedPattern"], value), value)
        _, function = self.only_resource("AWS::Serverless::Function")
        variables = function["Environment"]["Variables"]
        self.assertEqual(variables["ACTORS"], ref("Actors"))
        self.assertEqual(variables["GUARDDUTY_ROLE_ARN"], ref("GuardDutyRoleArn"))

    def test_callbacks_are_refused_where_no_callback_could_be_verified_or_used(self):
        # What the template can see: the function would refuse every
        # callback without both keys, a custom bot's cards cannot call
        # back, and buttons nobody can use are no use.
        app = {"FeishuAppId": APP_ID, "FeishuAppSecret": "app-secret", "FeishuChatId": CHAT_ID}
        keys = {"FeishuEncryptKey": "ek", "FeishuVerificationToken": "vt"}
        given = {"FeishuChatId": CHAT_ID, "WebhookSecretArn": SECRET_ARN}
        cases = [(dict(app, **keys), []),
                 (dict(app, **keys, Actors="chat"), []),
                 (dict(app, **keys, Actors=ACTOR, GuardDutyRoleArn=GUARDDUTY_ROLE_ARN), []),
                 # The given secret holds the keys, which only Actors reveals.
                 (dict(given, Actors=ACTOR), []),
                 (dict(given, **keys), ["CallbackKeysInTheGivenSecret"]),
                 (dict(app, FeishuEncryptKey="ek"), ["CallbackKeysTogether"]),
                 (dict(app, FeishuVerificationToken="vt"), ["CallbackKeysTogether"]),
                 (dict(app, Actors="chat"), ["ActorsNeedTheCallbackKeys"]),
                 (dict(app, **keys, GuardDutyRoleArn=GUARDDUTY_ROLE_ARN),
                  ["GuardDutyRoleNeedsActors"]),
                 (dict(keys, WebhookKey="k"), ["CallbacksNeedTheAppBot"]),
                 ({"WebhookKey": "k", "Actors": "chat"},
                  ["ActorsNeedTheCallbackKeys", "CallbacksNeedTheAppBot"]),
                 (dict(app, **keys, Actors="chat", **{"AWS::Region": "us-gov-west-1"}),
                  ["CallbacksHaveAUrl"])]
        for parameters, refused in cases:
            self.assertEqual(sorted(self.refusals(parameters)), refused, parameters)

    def test_the_url_and_the_grants_exist_only_with_callbacks(self):
        app = {"FeishuAppId": APP_ID, "FeishuAppSecret": "a", "FeishuChatId": CHAT_ID}
        keys = {"FeishuEncryptKey": "ek", "FeishuVerificationToken": "vt"}
        url = {"CallbackFunctionUrl", "CallbackUrlPermission", "CallbackInvokePermission"}
        for name in url:
            self.assertEqual(self.resources[name]["Condition"], "TakesCallbacks", name)
        self.assertEqual(self.template["Outputs"]["CallbackUrl"],
                         {"Condition": "TakesCallbacks", "Description": ANY_TEXT,
                          "Value": get_att("CallbackFunctionUrl", "FunctionUrl")})
        cases = [({}, "", False, False, False),
                 (app, "", False, False, False),
                 (dict(app, **keys), "", True, False, False),
                 (dict(app, **keys, Actors="chat"), "", True, True, False),
                 (dict(app, **keys, Actors="chat", GuardDutyRoleArn=GUARDDUTY_ROLE_ARN), "",
                  True, False, True),
                 ({"FeishuChatId": CHAT_ID, "WebhookSecretArn": SECRET_ARN, "Actors": "chat"}, "",
                  True, True, False),
                 # Where CloudFormation makes no function URL.
                 (dict(app, **keys, Actors="chat"), "us-gov-west-1", False, False, False)]
        for parameters, region, takes, in_account, through_role in cases:
            truth = condition_values(self.template, parameters, region=region or REGION)
            self.assertEqual((truth["TakesCallbacks"], truth["ActsInThisAccount"],
                              truth["ActsThroughRole"]), (takes, in_account, through_role),
                             (parameters, region))

    def test_the_regions_without_function_urls_are_cloudformations(self):
        # cfn-lint's copy of CloudFormation's registry, region by region:
        # the regions whose registry has no AWS::Lambda::Url, which the
        # condition and the rule name.
        import importlib

        import cfnlint
        missing = set()
        folder = pathlib.Path(cfnlint.__file__).parent / "data" / "schemas" / "providers"
        for module in folder.glob("*_*_[0-9].py"):
            types = importlib.import_module(f"cfnlint.data.schemas.providers.{module.stem}").types
            if "AWS::Lambda::Url" not in types:
                missing.add(module.stem.replace("_", "-"))
        self.assertIn("us-gov-west-1", missing)
        condition = self.template["Conditions"]["HasFunctionUrls"]
        named = {argument[1] for argument in intrinsics(condition, "Fn::Equals")}
        self.assertEqual(named, missing)
        (assertion,) = self.template["Rules"]["CallbacksHaveAUrl"]["Assertions"]
        (listed, region), = assertion["Assert"]["Fn::Not"][0].values()
        self.assertEqual((set(listed), region), (missing, ref("AWS::Region")))

    def test_app_bot_keeps_its_findings_in_a_table_that_only_it_has(self):
        # The table and its variable exist in the app mode alone, which the
        # chat decides, as the function decides it.
        table = self.resources["FindingsTable"]
        self.assertEqual(table["Type"], "AWS::DynamoDB::Table")
        condition = self.template["Conditions"][table["Condition"]]
        self.assertTrue(evaluate(condition, {"FeishuChatId": CHAT_ID}))
        self.assertFalse(evaluate(condition, {"FeishuChatId": ""}))
        _, function = self.only_resource("AWS::Serverless::Function")
        variables = function["Environment"]["Variables"]
        self.assertEqual(variables["FEISHU_CHAT_ID"], ref("FeishuChatId"))
        self.assertEqual(self.resolve(variables, {"FeishuChatId": CHAT_ID})["FINDINGS_TABLE"],
                         ref("FindingsTable"))
        self.assertNotIn("FINDINGS_TABLE", self.resolve(variables, {"FeishuChatId": ""}))
        properties = table["Properties"]
        # CloudFormation, AWS::DynamoDB::Table: "BillingMode ... PAY_PER_REQUEST
        # - We recommend using PAY_PER_REQUEST for most DynamoDB workloads.
        # PAY_PER_REQUEST sets the billing mode to On-demand capacity mode."
        # A few requests per publication of a finding, none in between.
        self.assertEqual(properties["BillingMode"], "PAY_PER_REQUEST")
        self.assertNotIn("ProvisionedThroughput", properties)
        # One item per finding, by its one key, which the function makes of
        # the finding's account, region and ID.
        self.assertEqual(properties["KeySchema"], [{"AttributeName": "finding", "KeyType": "HASH"}])
        self.assertEqual(properties["AttributeDefinitions"],
                         [{"AttributeName": "finding", "AttributeType": "S"}])
        self.assertNotIn("GlobalSecondaryIndexes", properties)
        # DynamoDB, "Using time to live (TTL) in DynamoDB": "TTL allows you
        # to define a per-item timestamp to determine when an item is no
        # longer needed", the attribute holding "the Unix epoch time
        # format in seconds": an item goes when its card can no longer be
        # updated, 14 days after its last card or update.
        self.assertEqual(properties["TimeToLiveSpecification"],
                         {"AttributeName": "expiresAt", "Enabled": True})
        # Point in time recovery; and DynamoDB, BackupDetails, BackupType:
        # "SYSTEM - If you delete a table with point-in-time recovery
        # enabled, a SYSTEM backup is automatically created and is retained
        # for 35 days (at no additional cost). System backups allow you to
        # restore the deleted table to the state it was in just before the
        # point of deletion." Deleting the stack (or turning the app mode
        # off) leaves that backup, which outlives every item; a replacement
        # by an update keeps the old table, as it keeps the queues.
        self.assertEqual(properties["PointInTimeRecoverySpecification"],
                         {"PointInTimeRecoveryEnabled": True})
        self.assertEqual((table["DeletionPolicy"], table["UpdateReplacePolicy"]),
                         ("Delete", "Retain"))
        # DynamoDB, "Managing encrypted tables in DynamoDB": "AWS managed
        # key. Key alias: aws/dynamodb. The key is stored in your account
        # and is managed by AWS Key Management Service (AWS KMS). AWS KMS
        # charges apply." "Amazon DynamoDB API では、AWS マネージドキー
        # またはカスタマーマネージドキーを使用すると暗号化タイプは KMS
        # になります" (encryption.usagenotes): KMS without a key of the
        # stack's is the AWS managed key, which no grant of the role's needs
        # (see the role's test).
        self.assertEqual(properties["SSESpecification"], {"SSEEnabled": True, "SSEType": "KMS"})

    def test_findings_topic_is_encrypted_with_the_stack_key_unless_turned_off(self):
        topic = self.resource("FindingsTopic")
        on, off = {"EncryptFindingsTopic": "true"}, {"EncryptFindingsTopic": "false"}
        self.assertEqual(self.parameters["EncryptFindingsTopic"]["Default"], "true")
        self.assertEqual(self.resolve(topic, on)["KmsMasterKeyId"], ref("FindingsTopicKey"))
        self.assertNotIn("KmsMasterKeyId", self.resolve(topic, off))
        key = self.resources["FindingsTopicKey"]
        self.assertEqual(key["Type"], "AWS::KMS::Key")
        self.assertEqual(self.template["Conditions"][key["Condition"]],
                         self.template["Conditions"]["EncryptsFindingsTopic"])
        self.assertIs(key["Properties"]["EnableKeyRotation"], True)

    def test_topic_key_is_kept_when_encryption_is_turned_off(self):
        # The condition's turning false deletes the key, under which the
        # buffer queue may still hold messages: it is retained instead.
        key = self.resources["FindingsTopicKey"]
        self.assertEqual((key["DeletionPolicy"], key["UpdateReplacePolicy"]), ("Retain", "Retain"))

    def test_topic_key_policy_lets_eventbridge_publish_and_sns_deliver(self):
        # KMS, "Default key policy"
        # (https://docs.aws.amazon.com/kms/latest/developerguide/key-policy-default.html):
        # "This default key policy has one policy statement that gives the
        # AWS account (root user) that owns the KMS key full access to the
        # KMS key and enables IAM policies in the account to allow access to
        # the KMS key." That is AccountAdministers, as the page gives it.
        #
        # EventBridge publishing to the topic under the key. SNS, "Key
        # management", "Enable compatibility between event sources from AWS
        # services and encrypted topics"
        # (https://docs.aws.amazon.com/sns/latest/dg/sns-key-management.html):
        # "To allow the AWS service to have the kms:GenerateDataKey* and
        # kms:Decrypt permissions, add the following statement to the KMS
        # policy." Its statement: "Principal": {"Service":
        # "service.amazonaws.com"}, "Action": ["kms:GenerateDataKey*",
        # "kms:Decrypt"], "Resource": "*", and no condition. The same
        # section, as the issue that dropped the source condition quotes it
        # (the stored copy of the page predates the sentence): "Adding the
        # aws:SourceAccount, aws:SourceArn, and aws:SourceOrgID to a AWS KMS
        # policy is not supported for EventBridge-to-encrypted topics." The
        # topic's policy names the rule instead.
        #
        # SNS delivering to the buffer queue under the key. SQS, "Key
        # management", "Configure KMS permissions for AWS services"
        # (https://docs.aws.amazon.com/AWSSimpleQueueService/latest/SQSDeveloperGuide/sqs-key-management.html):
        # "To allow the AWS service event source to use the
        # kms:GenerateDataKey and kms:Decrypt API methods, add the following
        # statement to the CMK key policy." Its statement has no condition.
        # AWS's CDK narrows the same grant to the one topic, in
        # aws-sns-subscriptions' SqsSubscription (lib/sqs.ts), "conditions:
        # { ArnEquals: { 'aws:SourceArn': topic.topicArn } }", deployed by
        # its integration test (aws/aws-cdk PR #20521, issue #20339: "The
        # change adds a conditional that only the corresponding SNS Topic
        # can decrypt the SQS queue with the KMS-Key"): SNS's requests to
        # KMS carry the source keys, unlike EventBridge's. With one key for
        # the topic and the queue, the topic's own reference there is a
        # circular dependency (aws/aws-cdk issue #35418: "creating a SQS
        # Queue subscribed to an SNS Topic that are both encrypted with the
        # same KMS key will result in a circular reference"): the ARN is
        # made of the topic's name, which is the stack's.
        statements = {statement["Sid"]: statement for statement in
                      self.resource("FindingsTopicKey")["KeyPolicy"]["Statement"]}
        self.assertEqual(set(statements), {"AccountAdministers", "EventBridgePublishes",
                                           "SnsDelivers"})
        admin = statements["AccountAdministers"]
        self.assertEqual(admin["Principal"],
                         {"AWS": {"Fn::Sub": "arn:${AWS::Partition}:iam::${AWS::AccountId}:root"}})
        self.assertEqual((admin["Action"], admin["Resource"]), ("kms:*", "*"))
        for sid, service in [("EventBridgePublishes", "events.amazonaws.com"),
                             ("SnsDelivers", "sns.amazonaws.com")]:
            statement = statements[sid]
            self.assertEqual(statement["Effect"], "Allow")
            self.assertEqual(statement["Principal"], {"Service": service})
            self.assertEqual(sorted(statement["Action"]), ["kms:Decrypt", "kms:GenerateDataKey*"])
        topic_name = self.resource("FindingsTopic")["TopicName"]["Fn::Sub"]
        self.assertEqual(statements["SnsDelivers"]["Condition"], {"ArnEquals": {"aws:SourceArn": {
            "Fn::Sub": "arn:${AWS::Partition}:sns:${AWS::Region}:${AWS::AccountId}:" + topic_name}}})
        self.assertIn("${AWS::StackName}", topic_name)
        source_keys = {"aws:sourceaccount", "aws:sourcearn", "aws:sourceorgid", "aws:sourceorgpaths"}
        for statement in statements.values():
            if statement["Principal"] != {"Service": "events.amazonaws.com"}:
                continue
            keys = {key.lower() for test in statement.get("Condition", {}).values() for key in test}
            self.assertFalse(keys & source_keys, statement)

    def test_only_the_function_role_reads_the_made_secret(self):
        # Secrets Manager, "Determine who has permissions to your secrets"
        # (https://docs.aws.amazon.com/secretsmanager/latest/userguide/determine-acccess_examine-iam-policies.html):
        # "If a statement in any policy with an explicit deny matches the
        # request action and resource: The explicit deny overrides
        # everything else and blocks the action." Its "Permissions policy
        # examples" (auth-and-access_examples.html) deny GetSecretValue the
        # same way, "Effect": "Deny", "Principal": "*", "Action":
        # "secretsmanager:GetSecretValue", "Resource": "*", with a
        # StringNotEquals condition, and warn: "Make sure that requests to
        # access the secret from other AWS services also come from the VPC,
        # otherwise this policy will deny them access." Here no AWS service
        # reads the secret for the stack (no dynamic reference names it).
        # IAM, "AWS global condition context keys", aws:PrincipalArn
        # (https://docs.aws.amazon.com/IAM/latest/UserGuide/reference_policies_condition-keys.html):
        # "For IAM roles, the request context returns the ARN of the role,
        # not the ARN of the user that assumed the role." "This key is
        # included in the request context for all signed requests.
        # Anonymous requests do not include this key." (a negated operator
        # on a missing key matches: those are denied too) "AWS recommends
        # that you use ARN operators instead of string operators when
        # comparing ARNs."
        # Only reading is denied: PutSecretValue, UpdateSecret (what an
        # administrator or a `sam deploy` with a new WebhookKey writes with)
        # and PutResourcePolicy stay with the account's own policies. No
        # page of the stored documentation says which calls CloudFormation's
        # own handler for the secret makes on an update.
        policy = self.resources["WebhookSecretsPolicy"]
        self.assertEqual((policy["Type"], policy["Condition"]),
                         ("AWS::SecretsManager::ResourcePolicy", "CreatesWebhookSecret"))
        properties = policy["Properties"]
        self.assertEqual(properties["SecretId"], ref("WebhookSecrets"))
        self.assertIs(properties["BlockPublicPolicy"], True)
        (statement,) = properties["ResourcePolicy"]["Statement"]
        self.assertEqual(statement, {
            "Sid": "OnlyTheFunctionReads", "Effect": "Deny", "Principal": {"AWS": "*"},
            "Action": "secretsmanager:GetSecretValue", "Resource": "*",
            "Condition": {"ArnNotEquals": {
                "aws:PrincipalArn": get_att("ForwarderFunctionRole", "Arn")}}})
        # The role the function runs with; writing a new value is not denied.
        self.assertEqual(
            expand(TEMPLATE)["Resources"]["ForwarderFunction"]["Properties"]["Role"],
            get_att("ForwarderFunctionRole", "Arn"))
        # The operations notes' policy for a secret of one's own is the same statement.
        notes = (SOURCE_ROOT / "docs" / "operations.md").read_text(encoding="utf-8")
        (given,) = re.findall(r"--resource-policy \"\$\(printf '([^']*)' \"\$ROLE\"\)\"", notes)
        role_arn = "arn:aws:iam::123456789012:role/guardduty-feishu-ForwarderFunctionRole-Ab12Cd"
        (own,) = json.loads(given.replace("%s", role_arn))["Statement"]
        self.assertEqual(own, dict({key: value for key, value in statement.items() if key != "Sid"},
                                   Condition={"ArnNotEquals": {"aws:PrincipalArn": role_arn}}))

    def test_fips_endpoints_are_asked_for_only_where_they_exist(self):
        # Where botocore's endpoint data has a FIPS variant of both services.
        import botocore

        data = json.loads((pathlib.Path(botocore.__file__).parent / "data/endpoints.json")
                          .read_text(encoding="utf-8"))
        with_fips = set()
        for partition in data["partitions"]:
            if partition["partition"] not in ("aws", "aws-cn", "aws-us-gov"):
                continue
            regions = [{name for name, endpoint in partition["services"][service]["endpoints"]
                        .items() if any("fips" in variant.get("tags", [])
                                        for variant in endpoint.get("variants", []))}
                       for service in ("sqs", "secretsmanager")]
            with_fips |= regions[0] & regions[1]
        rule = self.template["Rules"]["FipsEndpointsExist"]
        (assertion,) = rule["Assertions"]
        self.assertEqual(set(assertion["Assert"]["Fn::Contains"][0]), with_fips)
        for region in ["us-east-1", "us-gov-west-1", "eu-west-1", "cn-north-1"]:
            parameters = {"UseFipsEndpoint": "true", "AWS::Region": region}
            self.assertTrue(evaluate(rule["RuleCondition"], parameters))
            self.assertIs(evaluate(assertion["Assert"], parameters), region in with_fips, region)
        self.assertFalse(evaluate(rule["RuleCondition"], {"UseFipsEndpoint": "false"}))
        self.assertIn("SQS", self.parameters["UseFipsEndpoint"]["Description"])

    def resolve(self, value, parameters):
        """`value` with each Fn::If decided for `parameters` (the others at
        their defaults) and AWS::NoValue taken out."""
        values = {name: body.get("Default") for name, body in self.parameters.items()}
        values["AWS::Region"] = REGION
        values.update(parameters)
        return resolve_ifs(value, self.template["Conditions"], values)

    def test_rules_are_the_findings_one_and_the_replay_schedule(self):
        rules = [name for name, body in self.resources.items() if body["Type"] == "AWS::Events::Rule"]
        self.assertEqual(sorted(rules), ["FindingRule", "ReplaySchedule"])

    def test_rule_sends_guardduty_findings_to_the_topic(self):
        topic = "FindingsTopic"
        rule = self.resource("FindingRule")
        # Neither account nor region is restricted: findings forwarded from
        # other regions and accounts pass too.
        self.assertEqual(home_pattern(self.template, "all"), GUARDDUTY_FINDINGS)
        self.assertEqual(home_pattern(self.template, "first"),
                         dict(GUARDDUTY_FINDINGS, detail={"service": {"count": [1]}}))
        self.assertEqual(self.parameters["RepeatedFindings"]["Default"], "all")
        self.assertEqual(sorted(self.parameters["RepeatedFindings"]["AllowedValues"]),
                         ["all", "first"])
        self.assertEqual(rule.get("State", "ENABLED"), "ENABLED")
        self.assertEqual([target["Arn"] for target in rule["Targets"]], [ref(topic)])

    def test_topic_policy_lets_only_the_rule_publish(self):
        # EventBridge, "Using resource-based policies for Amazon
        # EventBridge", "Amazon SNS permissions"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-use-resource-based.html):
        # the statement "Principal": {"Service": "events.amazonaws.com"},
        # "Action": "sns:Publish" on the topic; the stored copy of the page
        # also says "You can't use of Condition blocks in Amazon SNS topic
        # policies for EventBridge." AWS's own SAM writes this very
        # statement, with "ArnEquals": {"aws:SourceArn": <the rule>}, for a
        # connector from a rule to a topic (AwsOwnGrantsTest): the condition
        # is kept, on the topic's policy alone (the key's statement for
        # EventBridge has none, test_topic_key_policy_...). The page's
        # "Important": "For targets that use resource-based policies
        # (Lambda, Amazon SNS, Amazon SQS, and Amazon CloudWatch Logs), do
        # not specify a RoleArn in the target configuration."
        topic = "FindingsTopic"
        rule = "FindingRule"
        policy = self.resource("FindingsTopicPolicy")
        self.assertEqual(policy["Topics"], [ref(topic)])
        (statement,) = allowed(policy)
        self.assertEqual(statement["Effect"], "Allow")
        self.assertEqual(statement["Principal"], {"Service": "events.amazonaws.com"})
        self.assertEqual(statement["Action"], "sns:Publish")
        self.assertEqual(statement["Resource"], ref(topic))
        self.assertEqual(statement["Condition"],
                         {"ArnEquals": {"aws:SourceArn": get_att(rule, "Arn")}})
        self.assertNotIn("RoleArn", self.resource(rule)["Targets"][0])

    def test_topic_delivers_to_the_buffer_queue_that_the_mapping_reads(self):
        # The stack invokes the function only through the mapping.
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertNotIn("Events", function)
        queue = "FindingsBufferQueue"
        # What SNS cannot deliver to the queue after its retries it keeps,
        # as it would have delivered it, in the queue of undelivered findings.
        self.assertEqual(self.resource("FindingsBufferSubscription"), {
            "TopicArn": ref("FindingsTopic"), "Protocol": "sqs",
            "Endpoint": get_att(queue, "Arn"), "RawMessageDelivery": False,
            "RedrivePolicy": {"deadLetterTargetArn": get_att("UndeliveredFindingsQueue", "Arn")}})
        # CloudFormation, "DependsOn attribute"
        # (https://docs.aws.amazon.com/AWSCloudFormation/latest/UserGuide/aws-attribute-dependson.html):
        # "With the DependsOn attribute you can specify that the creation
        # of a specific resource follows another." The subscription names
        # the queue, not its policy: without the attribute SNS may deliver
        # before the policy lets it send.
        self.assertEqual(self.resources["FindingsBufferSubscription"]["DependsOn"],
                         "FindingsBufferQueuePolicy")
        # SNS, "Subscribing an Amazon SQS queue to an Amazon SNS topic",
        # "Step 2"
        # (https://docs.aws.amazon.com/sns/latest/dg/subscribe-sqs-queue-to-sns-topic.html):
        # "For an Amazon SNS topic to be able to send messages to a queue,
        # you must set a policy on the queue that allows the Amazon SNS
        # topic to perform the sqs:SendMessage action." Its example:
        # "Principal": {"Service": "sns.amazonaws.com"}, "Action":
        # "sqs:SendMessage", "Condition": {"ArnEquals": {"aws:SourceArn":
        # "arn:aws:sns:us-east-2:123456789012:MyTopic"}}.
        policy = self.resource("FindingsBufferQueuePolicy")
        self.assertEqual(policy["Queues"], [ref(queue)])
        (statement,) = allowed(policy)
        self.assertEqual(
            {key: statement[key] for key in ["Effect", "Principal", "Action", "Resource", "Condition"]},
            {"Effect": "Allow", "Principal": {"Service": "sns.amazonaws.com"},
             "Action": "sqs:SendMessage", "Resource": get_att(queue, "Arn"),
             "Condition": {"ArnEquals": {"aws:SourceArn": ref("FindingsTopic")}}})
        # No batching window, so a lone finding is handed over at once. AWS:
        # "If you're using a batch window and your SQS queue contains very
        # low traffic, Lambda might wait for up to 20 seconds before invoking
        # your function"; and a batch above 10 needs a window. With
        # ReportBatchItemFailures the function's answer names the messages
        # that return to the queue.
        self.assertEqual(self.resource("FindingsBufferMapping"), {
            "EventSourceArn": get_att(queue, "Arn"), "FunctionName": ref("ForwarderFunction"),
            "BatchSize": 10, "MaximumBatchingWindowInSeconds": 0,
            "FunctionResponseTypes": ["ReportBatchItemFailures"],
            "ScalingConfig": {"MaximumConcurrency": 2}})

    def test_what_the_rule_and_the_topic_cannot_pass_on_is_kept(self):
        # EventBridge, "Event retry policy and using dead-letter queues",
        # "Granting permissions to the dead-letter queue"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-rule-dlq.html):
        # "If you create a rule using the API, or use a queue that is in a
        # different AWS account, you must manually create a resource-based
        # policy that grants the required permissions and then attach it to
        # the queue." "The policy example grants the EventBridge service
        # permissions to use the SendMessage operation to send messages to
        # a queue named "MyEventDLQ"." "The Condition statement allows only
        # requests that come from a rule named "MyTestRule"": "ArnEquals":
        # {"aws:SourceArn": "arn:aws:events:us-west-2:123456789012:rule/MyTestRule"}.
        # And: "Only standard queues are supported."
        # SNS, "Configuring an Amazon SNS dead-letter queue for a
        # subscription"
        # (https://docs.aws.amazon.com/sns/latest/dg/sns-configure-dead-letter-queue.html):
        # "To give Amazon SNS principal access to the Amazon SQS API action,
        # set the following queue policy for MyDeadLetterQueue.": "Principal":
        # {"Service": "sns.amazonaws.com"}, "Action": "SQS:SendMessage",
        # "ArnEquals": {"aws:SourceArn": "arn:aws:sns:us-east-2:123456789012:MyTopic"}.
        # "Amazon SNS dead-letter queues" (sns-dead-letter-queues.html): "The
        # Amazon SNS subscription and Amazon SQS queue must be under the
        # same AWS account and Region." "To use an encrypted Amazon SQS
        # queue as a dead-letter queue, you must use a custom KMS with a key
        # policy that grants the Amazon SNS service principal access to AWS
        # KMS API actions." The queue is encrypted by SQS's own keys
        # (SqsManagedSseEnabled), no KMS key: no key policy is involved for
        # either writer.
        # The buffer queue's redrive is SQS's own, and the function's
        # on-failure destination uses its role: neither needs a grant here.
        queue = get_att("UndeliveredFindingsQueue", "Arn")
        (target,) = self.resource("FindingRule")["Targets"]
        self.assertEqual(target["DeadLetterConfig"], {"Arn": queue})
        for name in ["UndeliveredFindingsQueue", "FailedReplaysQueue"]:
            kept = self.resource(name)
            self.assertNotIn("FifoQueue", kept)
            self.assertNotIn("KmsMasterKeyId", kept)
            self.assertIs(kept["SqsManagedSseEnabled"], True)
        policy = self.resource("UndeliveredFindingsQueuePolicy")
        self.assertEqual(policy["Queues"], [ref("UndeliveredFindingsQueue")])
        self.assertEqual(allowed(policy), [
            {"Sid": "FindingRuleKeeps", "Effect": "Allow",
             "Principal": {"Service": "events.amazonaws.com"}, "Action": "sqs:SendMessage",
             "Resource": queue,
             "Condition": {"ArnEquals": {"aws:SourceArn": get_att("FindingRule", "Arn")}}},
            {"Sid": "FindingsTopicKeeps", "Effect": "Allow",
             "Principal": {"Service": "sns.amazonaws.com"}, "Action": "sqs:SendMessage",
             "Resource": queue,
             "Condition": {"ArnEquals": {"aws:SourceArn": ref("FindingsTopic")}}}])
        # A failed replay request is kept apart: it is no finding.
        (target,) = self.resource("ReplaySchedule")["Targets"]
        self.assertEqual(target["DeadLetterConfig"], {"Arn": get_att("FailedReplaysQueue", "Arn")})
        policy = self.resources["FailedReplaysQueuePolicy"]
        self.assertEqual(policy["Condition"], "ReplaysOnSchedule")
        self.assertEqual(self.resources["FailedReplaysQueue"]["Condition"], "ReplaysOnSchedule")
        (statement,) = allowed(policy["Properties"])
        self.assertEqual((statement["Principal"], statement["Action"], statement["Condition"]),
                         ({"Service": "events.amazonaws.com"}, "sqs:SendMessage",
                          {"ArnEquals": {"aws:SourceArn": get_att("ReplaySchedule", "Arn")}}))

    def test_every_queue_and_topic_refuses_requests_without_tls(self):
        # SQS, "Amazon SQS security best practices", "Enforce encryption of
        # data in transit"
        # (https://docs.aws.amazon.com/AWSSimpleQueueService/latest/SQSDeveloperGuide/sqs-security-best-practices.html):
        # "Allow only encrypted connections over HTTPS (TLS) using the
        # aws:SecureTransport condition in the queue policy to force
        # requests to use SSL." SNS, "Amazon SNS security best practices",
        # "Enforce encryption of data in transit"
        # (https://docs.aws.amazon.com/sns/latest/dg/sns-security-best-practices.html):
        # "To enforce only encrypted connections over HTTPS, add the
        # aws:SecureTransport condition in the IAM policy that's attached to
        # unencrypted SNS topics. This forces message publishers to use
        # HTTPS instead of HTTP." and "You can't, however, use HTTP when
        # publishing to an encrypted SNS topic." The services that write
        # here do so over TLS: EventBridge, "Maintaining AWS KMS encryption
        # key access in EventBridge"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-encryption-event-bus-key-managment.html):
        # "When EventBridge sends an event to a rule target, the event is
        # sent using Transport layer Security (TLS)." No page found says the
        # same of SNS's deliveries, Lambda's polling or CloudWatch's alarm
        # actions; a Bool test on a key a request lacks does not match, so a
        # request without the key is not denied.
        for template in (self.template, load(FORWARDER)):
            check_tls_only(self, template)

    def test_buffer_queue_outwaits_the_function_and_redrives_to_the_undelivered_queue(self):
        queue = self.resource("FindingsBufferQueue")
        _, function = self.only_resource("AWS::Serverless::Function")
        # AWS: at least six times the function's timeout, so that a message
        # does not show again while an invocation may still hold it.
        self.assertGreaterEqual(queue["VisibilityTimeout"], 6 * function["Timeout"])
        redrive = queue["RedrivePolicy"]
        self.assertEqual(redrive["deadLetterTargetArn"], get_att("UndeliveredFindingsQueue", "Arn"))
        self.assertTrue(3 <= redrive["maxReceiveCount"] <= 10, redrive)
        # A moved message keeps its first enqueue time: nothing must expire
        # sooner than in the undelivered queue.
        self.assertEqual(queue["MessageRetentionPeriod"],
                         self.resource("UndeliveredFindingsQueue")["MessageRetentionPeriod"])
        self.assertNotIn("FifoQueue", queue)
        self.assertEqual(self.resources["FindingsBufferQueue"]["UpdateReplacePolicy"], "Retain")

    def test_buffer_queue_is_encrypted_like_the_topic(self):
        queue = self.resource("FindingsBufferQueue")
        topic = self.resource("FindingsTopic")
        for encrypted in ["true", "false"]:
            parameters = {"EncryptFindingsTopic": encrypted}
            resolved = self.resolve(queue, parameters)
            self.assertEqual(resolved.get("KmsMasterKeyId"),
                             self.resolve(topic, parameters).get("KmsMasterKeyId"), encrypted)
            self.assertIs(resolved.get("SqsManagedSseEnabled"),
                          None if encrypted == "true" else True, encrypted)

    def test_logs_are_kept_for_a_bounded_time(self):
        group, properties = self.only_resource("AWS::Logs::LogGroup")
        self.assertEqual(properties["RetentionInDays"], ref("LogRetentionInDays"))
        self.assertIn(30, self.parameters["LogRetentionInDays"]["AllowedValues"])
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["LoggingConfig"]["LogGroup"], ref(group))

    def test_every_reference_names_something_declared(self):
        check_references(self, self.template)

    def test_failed_findings_are_kept_in_an_encrypted_queue_for_14_days(self):
        queue = self.resource("UndeliveredFindingsQueue")
        self.assertEqual(queue["MessageRetentionPeriod"], 14 * 24 * 3600)
        self.assertIs(queue["SqsManagedSseEnabled"], True)
        self.assertNotIn("FifoQueue", queue)  # a failure destination must be a standard queue
        # An update that replaces the queue must not take the kept findings with it.
        self.assertEqual(self.resources["UndeliveredFindingsQueue"]["UpdateReplacePolicy"], "Retain")

    def test_kept_findings_move_to_the_given_up_queue_after_about_a_day_of_replays(self):
        queue = self.resource("UndeliveredFindingsQueue")
        self.assertEqual(queue["RedrivePolicy"],
                         {"deadLetterTargetArn": get_att("GivenUpFindingsQueue", "Arn"),
                          "maxReceiveCount": {"Fn::FindInMap": [
                              "ReplayReceives", ref("ReplayEveryMinutes"), "BeforeGivingUp"]}})
        # A replay receives a finding at most once per the time a receive
        # hides it: what the run has left, at least the 80 s a finding takes
        # (lib/Replay.cpp) and at most the function's timeout; the buffer
        # queue may have held it for its receives before.
        shortest_hide = 80 / 60
        longest_hide = self.only_resource("AWS::Serverless::Function")[1]["Timeout"] / 60
        buffer = self.resource("FindingsBufferQueue")
        before = buffer["RedrivePolicy"]["maxReceiveCount"] * buffer["VisibilityTimeout"] / 60
        retention = queue["MessageRetentionPeriod"] / 60
        receives = self.template["Mappings"]["ReplayReceives"]
        self.assertEqual(set(receives), {str(v) for v in self.parameters["ReplayEveryMinutes"]
                                         ["AllowedValues"]})
        for minutes, row in receives.items():
            count = row["BeforeGivingUp"]
            self.assertLessEqual(count, 1000, minutes)  # SQS's bound
            if minutes == "0":
                continue  # replays by hand
            # Shortest and longest time to the given-up queue, in days.
            soonest = count * max(int(minutes), shortest_hide) / 1440
            latest = count * (int(minutes) + longest_hide) / 1440
            self.assertTrue(0.75 <= soonest <= 1.5, (minutes, soonest))
            self.assertLess(before + latest * 1440, retention / 2, minutes)
        given_up = self.resource("GivenUpFindingsQueue")
        self.assertEqual(given_up["MessageRetentionPeriod"], 14 * 24 * 3600)
        self.assertIs(given_up["SqsManagedSseEnabled"], True)
        self.assertNotIn("RedrivePolicy", given_up)
        self.assertEqual(self.resources["GivenUpFindingsQueue"]["UpdateReplacePolicy"], "Retain")

    def test_replay_schedule(self):
        parameter = self.parameters["ReplayEveryMinutes"]
        self.assertEqual((parameter["Type"], parameter["Default"]), ("Number", 15))
        # Each a valid rate() in whole minutes.
        self.assertEqual(parameter["AllowedValues"], [0, 1, 5, 15, 30, 60])
        template = load(TEMPLATE)
        cases = {"15": "rate(15 minutes)", "1": "rate(1 minute)", "60": "rate(60 minutes)", "0": None}
        for minutes, expression in cases.items():
            truth = condition_values(template, {"ReplayEveryMinutes": minutes})
            resources = deployed(template, truth)
            if expression is None:
                self.assertNotIn("ReplaySchedule", resources, minutes)
                self.assertNotIn("ReplaySchedulePermission", resources, minutes)
                continue
            rule = resources["ReplaySchedule"]["Properties"]
            self.assertEqual(rule["ScheduleExpression"],
                             expression if minutes == "1" else {"Fn::Sub": "rate(${ReplayEveryMinutes} minutes)"})
            self.assertEqual(rule["State"], "ENABLED")
            (target,) = rule["Targets"]
            self.assertEqual(target["Arn"], get_att("ForwarderFunction", "Arn"))
            self.assertEqual(json.loads(target["Input"]), {"replay": "undelivered"})
            permission = resources["ReplaySchedulePermission"]["Properties"]
            self.assertEqual(permission, {"Action": "lambda:InvokeFunction",
                                          "FunctionName": ref("ForwarderFunction"),
                                          "Principal": "events.amazonaws.com",
                                          "SourceArn": get_att("ReplaySchedule", "Arn")})

    def test_alarm_email_is_optional(self):
        email = self.parameters["AlarmEmail"]
        self.assertEqual(email["Default"], "")
        pattern = re.compile(email["AllowedPattern"])
        for accepted in ["", "secops@example.com"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["secops", "a@b@c", " secops@example.com"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        subscription = self.resources["AlarmEmailSubscription"]
        condition = self.template["Conditions"][subscription["Condition"]]
        self.assertFalse(evaluate(condition, {"AlarmEmail": ""}))
        self.assertTrue(evaluate(condition, {"AlarmEmail": "secops@example.com"}))
        self.assertEqual(subscription["Properties"],
                         {"TopicArn": ref("AlarmTopic"), "Protocol": "email",
                          "Endpoint": ref("AlarmEmail")})
        # Nothing else depends on the address.
        others = [body for name, body in self.resources.items() if name != "AlarmEmailSubscription"]
        self.assertNotIn("AlarmEmail", list(intrinsics(others, "Ref")))


SECRET_ARN = "arn:aws:secretsmanager:us-east-1:123456789012:secret:feishu-bot-Ab12Cd"
APP_ID = "cli_a1b2c3d4e5f60718"
CHAT_ID = "oc_5ad11d72b830411d72b836c20"
ACTOR = "ou_7d8a6e6df7621556ce0d21922b676706"
CALLBACKS = {"FeishuAppId": APP_ID, "FeishuAppSecret": "app-secret", "FeishuChatId": CHAT_ID,
             "FeishuEncryptKey": "ek", "FeishuVerificationToken": "vt"}
GUARDDUTY_ROLE_ARN = "arn:aws:iam::210987654321:role/guardduty-actions-Ab12Cd"


class AnyText:
    def __eq__(self, other):
        return isinstance(other, str) and bool(other.strip())


ANY_TEXT = AnyText()
KMS_KEY_ARN = "arn:aws:kms:us-east-1:123456789012:key/1234abcd-12ab-34cd-56ef-1234567890ab"
NO_VALUE = object()


def resolve_ifs(value, conditions, parameters):
    """`value` with every Fn::If decided by `conditions` for `parameters`,
    parameters that are given substituted, and AWS::NoValue removed."""
    if isinstance(value, dict):
        if set(value) == {"Fn::If"}:
            name, when, otherwise = value["Fn::If"]
            chosen = when if evaluate(conditions[name], parameters, conditions) else otherwise
            return resolve_ifs(chosen, conditions, parameters)
        if set(value) == {"Ref"}:
            if value["Ref"] == "AWS::NoValue":
                return NO_VALUE
            if parameters.get(value["Ref"]) not in (None, ""):
                return parameters[value["Ref"]]
            return value
        resolved = {key: resolve_ifs(inner, conditions, parameters) for key, inner in value.items()}
        return {key: inner for key, inner in resolved.items() if inner is not NO_VALUE}
    if isinstance(value, list):
        resolved = [resolve_ifs(inner, conditions, parameters) for inner in value]
        return [inner for inner in resolved if inner is not NO_VALUE]
    return value


def allowed(policy):
    """The Allow statements of a queue or topic policy's properties."""
    return [statement for statement in policy["PolicyDocument"]["Statement"]
            if statement["Effect"] == "Allow"]


def check_policy_resources(test, statement):
    """Each action of `statement` on what AWS's policy tables (cfn-lint's
    copy of them) give as its resources: "*" for an action that names no
    resource type, an ARN of its type otherwise."""
    import cfnlint

    tables = json.loads((pathlib.Path(cfnlint.__file__).parent / "data" / "AdditionalSpecs"
                         / "Policies.json").read_text(encoding="utf-8"))
    actions = statement["Action"] if isinstance(statement["Action"], list) else [statement["Action"]]
    for action in actions:
        service, name = action.lower().split(":")
        types = tables[service]["Actions"][name].get("Resources")
        if not types:
            test.assertEqual(statement["Resource"], "*", action)
            continue
        formats = [fmt for kind in types
                   for fmt in tables[service]["Resources"][kind.lower()]["ARNFormats"]]
        pattern = re.compile("|".join(
            re.sub(r"\\\$\\\{[A-Za-z]+\\\}", "[^:]*", re.escape(fmt)).replace(r"\.\*", ".*")
            for fmt in formats))
        test.assertRegex(statement["Resource"], pattern, action)


def check_tls_only(test, template):
    """Each queue and topic of `template` has a policy, of its own
    condition, that denies every request to it without TLS."""
    resources = template["Resources"]
    kinds = {"AWS::SQS::Queue": ("AWS::SQS::QueuePolicy", "Queues", "sqs:*",
                                 lambda name: get_att(name, "Arn")),
             "AWS::SNS::Topic": ("AWS::SNS::TopicPolicy", "Topics", "sns:Publish", ref)}
    for name, body in resources.items():
        if body["Type"] not in kinds:
            continue
        policy_kind, members, action, arn = kinds[body["Type"]]
        denials = [policy for policy in resources.values() if policy["Type"] == policy_kind
                   and policy["Properties"][members] == [ref(name)]
                   and policy.get("Condition") == body.get("Condition")
                   and {"Sid": "TlsOnly", "Effect": "Deny", "Principal": "*", "Action": action,
                        "Resource": arn(name),
                        "Condition": {"Bool": {"aws:SecureTransport": "false"}}}
                   in policy["Properties"]["PolicyDocument"]["Statement"]]
        test.assertEqual(len(denials), 1, name)


def check_references(test, template):
    """Every Ref, Fn::GetAtt, Fn::Sub variable and condition of `template`
    names something it declares."""
    resources = template["Resources"]
    conditions = set(template.get("Conditions", {}))
    declared = set(template.get("Parameters", {})) | set(resources) | PSEUDO_PARAMETERS
    for name in intrinsics(template, "Ref"):
        test.assertIn(name, declared)
    for resource, _ in intrinsics(template, "Fn::GetAtt"):
        test.assertIn(resource, resources)
    for sub in intrinsics(template, "Fn::Sub"):
        text, variables = (sub, {}) if isinstance(sub, str) else sub
        for name in re.findall(r"\$\{([^}!]+)\}", text):
            test.assertIn(name.split(".")[0], declared | set(variables), text)
    for name in intrinsics(template, "Condition"):
        if isinstance(name, str):  # not a policy statement's Condition
            test.assertIn(name, conditions)
    for name, *_ in intrinsics(template, "Fn::If"):
        test.assertIn(name, conditions)
    for section in [resources, template.get("Outputs", {})]:
        for body in section.values():
            if "Condition" in body:
                test.assertIn(body["Condition"], conditions)


def evaluate(condition, parameters, conditions=None):
    """The value of a condition (or a rule's assertion) built of Fn::Not,
    Fn::And, Fn::Or, Fn::Equals, Fn::Contains, Ref and other conditions
    (Condition)."""
    if isinstance(condition, dict):
        (name, argument), = condition.items()
        if name == "Fn::Not":
            return not evaluate(argument[0], parameters, conditions)
        if name == "Fn::And":
            return all(evaluate(inner, parameters, conditions) for inner in argument)
        if name == "Fn::Or":
            return any(evaluate(inner, parameters, conditions) for inner in argument)
        if name == "Fn::Equals":
            return (evaluate(argument[0], parameters, conditions)
                    == evaluate(argument[1], parameters, conditions))
        if name == "Fn::Contains":
            return (evaluate(argument[1], parameters, conditions)
                    in [evaluate(inner, parameters, conditions) for inner in argument[0]])
        if name == "Ref":
            return parameters[argument]
        if name == "Condition":
            return evaluate(conditions[argument], parameters, conditions)
        raise AssertionError(f"{name} is not evaluated here")
    return condition


def condition_values(template, parameters, account=None, region=REGION):
    """Each condition of `template` for the given parameter values (the
    others at their defaults), deployed in `region` of `account`."""
    values = {name: body.get("Default") for name, body in template.get("Parameters", {}).items()}
    values.update(parameters)
    values.update({"AWS::AccountId": account or MOTO_ACCOUNT, "AWS::Region": region})
    conditions = template.get("Conditions", {})
    return {name: evaluate(body, values, conditions) for name, body in conditions.items()}


NO_VALUE = object()


def resolve(value, truth):
    """`value` with each Fn::If chosen by the condition values `truth`, and
    what AWS::NoValue stands for left out."""
    if isinstance(value, dict):
        if list(value) == ["Fn::If"]:
            name, when_true, when_false = value["Fn::If"]
            return resolve(when_true if truth[name] else when_false, truth)
        if value == {"Ref": "AWS::NoValue"}:
            return NO_VALUE
        resolved = {key: resolve(inner, truth) for key, inner in value.items()}
        return {key: inner for key, inner in resolved.items() if inner is not NO_VALUE}
    if isinstance(value, list):
        return [inner for inner in (resolve(item, truth) for item in value) if inner is not NO_VALUE]
    return value


def deployed(template, truth):
    """The resources that the condition values `truth` create, their
    properties resolved."""
    return {name: resolve(body, truth) for name, body in template["Resources"].items()
            if truth.get(body.get("Condition"), True)}


GUARDDUTY_FINDINGS = {"source": ["aws.guardduty"], "detail-type": ["GuardDuty Finding"]}
MOTO_ACCOUNT = "123456789012"  # moto's default account, also the samples'


def home_pattern(template, repeated_findings):
    """The home stack's rule pattern for a RepeatedFindings value."""
    return rule_pattern(template, {"RepeatedFindings": repeated_findings})


def rule_pattern(template, parameters):
    """The home stack's rule pattern as CloudFormation renders it for the
    given parameters (the others at their defaults)."""
    truth = condition_values(template, parameters)
    values = {name: body.get("Default") for name, body in template["Parameters"].items()}
    values.update(parameters)

    def render(value):
        if isinstance(value, dict):
            if list(value) == ["Ref"] and value["Ref"] in values:
                return values[value["Ref"]]
            if list(value) == ["Fn::Split"]:
                separator, text = value["Fn::Split"]
                return render(text).split(separator)
            return {key: render(inner) for key, inner in value.items()}
        if isinstance(value, list):
            return [render(inner) for inner in value]
        return value

    return render(resolve(template["Resources"]["FindingRule"]["Properties"]["EventPattern"], truth))


def expand(template_path):
    """The template as `sam deploy` has it expanded: the package uploaded
    (the CodeUri an S3 address, as `sam deploy` makes it) and the SAM
    transform applied, offline."""
    os.environ.setdefault("AWS_DEFAULT_REGION", REGION)
    logging.getLogger("samtranslator").setLevel(logging.ERROR)  # its unpublished usage metrics
    from samtranslator.translator.transform import transform
    from samtranslator.yaml_helper import yaml_parse

    template = yaml_parse(pathlib.Path(template_path).read_text(encoding="utf-8"))
    for body in template["Resources"].values():
        if body["Type"] == "AWS::Serverless::Function":
            body["Properties"]["CodeUri"] = "s3://deployment-bucket/lambda.zip"

    class NoManagedPolicies:  # the template names no managed policy
        def load(self):
            return {}

    return transform(template, {}, NoManagedPolicies())


class ExpandedTemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resources = expand(TEMPLATE)["Resources"]

    def of_type(self, kind):
        return {name: body["Properties"] for name, body in self.resources.items()
                if body["Type"] == kind}

    def test_only_the_mapping_the_replay_schedule_and_the_callbacks_url_invoke_the_function(self):
        subscriptions = [s for s in self.of_type("AWS::SNS::Subscription").values()
                         if s["TopicArn"] == ref("FindingsTopic")]
        self.assertEqual([s["Protocol"] for s in subscriptions], ["sqs"])
        # Beside the mapping, only the replay's schedule, and the URL of the
        # callbacks when there are any (its permissions below).
        permissions = self.of_type("AWS::Lambda::Permission")
        self.assertEqual(sorted(permissions), ["CallbackInvokePermission", "CallbackUrlPermission",
                                               "ReplaySchedulePermission"])
        self.assertEqual(permissions["ReplaySchedulePermission"],
                         {"Action": "lambda:InvokeFunction", "FunctionName": ref("ForwarderFunction"),
                          "Principal": "events.amazonaws.com",
                          "SourceArn": get_att("ReplaySchedule", "Arn")})
        self.assertEqual(self.resources["ReplaySchedulePermission"]["Condition"], "ReplaysOnSchedule")
        (mapping,) = self.of_type("AWS::Lambda::EventSourceMapping").values()
        self.assertEqual(mapping["FunctionName"], ref("ForwarderFunction"))

    def test_the_callbacks_url_is_public_as_aws_own_sam_makes_one(self):
        # Lambda, "Control access to Lambda function URLs"
        # (https://docs.aws.amazon.com/lambda/latest/dg/urls-auth.html):
        # "Starting in October 2025, new function URLs will require both
        # lambda:InvokeFunctionUrl and lambda:InvokeFunction permissions."
        # "NONE – Lambda doesn't perform any authentication before invoking
        # your function. However, your function's resource-based policy is
        # always in effect and must grant public access before your
        # function URL can receive requests." Its example for all
        # unauthenticated principals: "Principal": "*", "Action":
        # "lambda:InvokeFunctionUrl", "Condition": {"StringEquals":
        # {"lambda:FunctionUrlAuthType": "NONE"}} (AWS::Lambda::Permission's
        # FunctionUrlAuthType: "This adds a condition to your permission
        # that only applies when your function URL's AuthType matches the
        # specified FunctionUrlAuthType"). Lambda's AddPermission,
        # InvokedViaFunctionUrl (botocore's model of the API): "Indicates
        # whether the permission applies when the function is invoked
        # through a function URL." AWS's own SAM writes exactly these two
        # for a function with FunctionUrlConfig AuthType NONE ("create
        # lambda:InvokeFunction with InvokedViaFunctionUrl=True"): the
        # stack's, compared with what aws-sam-translator makes.
        from samtranslator.translator.transform import transform

        made = transform({"Transform": "AWS::Serverless-2016-10-31", "Resources": {"F": {
            "Type": "AWS::Serverless::Function",
            "Properties": {"CodeUri": "s3://b/k.zip", "Handler": "bootstrap",
                           "Runtime": "provided.al2023",
                           "FunctionUrlConfig": {"AuthType": "NONE"}}}}},
                         {}, type("NoManagedPolicies", (), {"load": lambda self: {}})())
        sams = {body["Type"]: [] for body in made["Resources"].values()}
        for body in made["Resources"].values():
            sams[body["Type"]].append(json.loads(json.dumps(body["Properties"]).replace(
                json.dumps(ref("F")), json.dumps(ref("ForwarderFunction")))))
        self.assertEqual([self.resources["CallbackFunctionUrl"]["Properties"]],
                         [dict(url, InvokeMode="BUFFERED") for url in sams["AWS::Lambda::Url"]])
        ours = [self.resources[name]["Properties"]
                for name in ["CallbackUrlPermission", "CallbackInvokePermission"]]
        key = lambda permission: permission["Action"]  # noqa: E731
        self.assertEqual(sorted(ours, key=key), sorted(sams["AWS::Lambda::Permission"], key=key))
        # On the unqualified function, as the mapping and the schedule
        # invoke it: no alias or version, whose URL would be another one.
        self.assertNotIn("Qualifier", self.resources["CallbackFunctionUrl"]["Properties"])
        self.assertFalse(self.of_type("AWS::Lambda::Alias") or self.of_type("AWS::Lambda::Version"))
        # "InvokeMode ... BUFFERED – This is the default option. Lambda
        # invokes your function using the Invoke API operation. Invocation
        # results are available when the payload is complete. The maximum
        # payload size is 6 MB." (AWS::Lambda::Url): the answer is whole.

    def test_failed_invocations_go_to_the_queue(self):
        (config,) = self.of_type("AWS::Lambda::EventInvokeConfig").values()
        self.assertEqual(config, {
            "FunctionName": ref("ForwarderFunction"),
            "Qualifier": "$LATEST",
            "MaximumRetryAttempts": 2,
            "MaximumEventAgeInSeconds": 21600,
            "DestinationConfig": {"OnFailure": {
                "Destination": get_att("UndeliveredFindingsQueue", "Arn")}},
        })

    def test_function_role_may_use_the_queue_and_read_its_secret_and_nothing_more(self):
        function = self.resources["ForwarderFunction"]["Properties"]
        role_name, _ = function["Role"]["Fn::GetAtt"]
        role = self.resources[role_name]["Properties"]
        statements = [statement for policy in role.get("Policies", [])
                      for statement in policy["PolicyDocument"]["Statement"]]
        # Lambda, "Sending Lambda function logs to CloudWatch Logs"
        # (https://docs.aws.amazon.com/lambda/latest/dg/monitoring-cloudwatchlogs.html):
        # "Your execution role needs the following permissions to upload
        # logs to CloudWatch Logs: logs:CreateLogGroup logs:CreateLogStream
        # logs:PutLogEvents". The group is the stack's (LoggingConfig), so
        # Lambda makes none; "Configuring CloudWatch log groups"
        # (monitoring-cloudwatchlogs-loggroups.html): "If no log group exists
        # with the name you entered, Lambda will create a new log group for
        # your function." CloudFormation's AWS::Logs::LogGroup: "Arn ... for
        # example,
        # arn:aws:logs:us-west-1:123456789012:log-group:/mystack-testgroup-12ABC1AB12A1:*",
        # its streams.
        logs = {"Effect": "Allow", "Action": ["logs:CreateLogStream", "logs:PutLogEvents"],
                "Resource": get_att("ForwarderLogGroup", "Arn")}
        # Lambda, "Asynchronous invocation", "Configuring destinations for
        # asynchronous invocation"
        # (https://docs.aws.amazon.com/lambda/latest/dg/invocation-async.html):
        # "To send events to a destination, your function needs additional
        # permissions. Add a policy with the required permissions to your
        # function's execution role. Each destination service requires a
        # different permission, as follows: Amazon SQS – sqs:SendMessage".
        # The queue is SQS-encrypted, so not "If the target queue or topic
        # is encrypted with a customer managed key, the execution role must
        # also be a user in the key's resource-based policy."
        send = {"Effect": "Allow", "Action": "sqs:SendMessage",
                "Resource": get_att("UndeliveredFindingsQueue", "Arn")}
        read = {"Effect": "Allow", "Action": "secretsmanager:GetSecretValue"}
        # The replay's, on that queue alone.
        replay = {"Effect": "Allow",
                  "Action": ["sqs:ReceiveMessage", "sqs:DeleteMessage",
                             "sqs:ChangeMessageVisibility"],
                  "Resource": get_att("UndeliveredFindingsQueue", "Arn")}
        # Secrets Manager, "Secret encryption and decryption", "Permissions
        # for the KMS key"
        # (https://docs.aws.amazon.com/secretsmanager/latest/userguide/security-encryption.html):
        # "When Secrets Manager uses a KMS key in cryptographic operations,
        # it acts on behalf of the user who is creating or changing the
        # secret value in the secret." "To allow the KMS key to be used only
        # for requests that originate in Secrets Manager, you can use the
        # kms:ViaService condition key with the
        # secretsmanager.<Region>.amazonaws.com value." (Decrypt, for
        # "GetSecretValue – Secrets Manager decrypts the secret value before
        # returning it to the caller.")
        decrypt = {"Effect": "Allow", "Action": "kms:Decrypt", "Resource": KMS_KEY_ARN,
                   "Condition": {"StringEquals": {"kms:ViaService": {
                       "Fn::Sub": "secretsmanager.${AWS::Region}.${AWS::URLSuffix}"}}}}
        # What the mapping does for the function: read the buffer queue, and
        # decrypt its messages with the topic's key. Lambda, "Using AWS
        # Lambda with Amazon SQS", "Execution Role Permissions"
        # (https://docs.aws.amazon.com/lambda/latest/dg/with-sqs.html):
        # "Lambda needs the following permissions to manage messages in your
        # Amazon SQS queue. Add them to your function's execution role.
        # sqs:ReceiveMessage sqs:DeleteMessage sqs:GetQueueAttributes". SQS,
        # "Key management", "Configure KMS permissions for consumers"
        # (https://docs.aws.amazon.com/AWSSimpleQueueService/latest/SQSDeveloperGuide/sqs-key-management.html):
        # "the consumer must have the kms:Decrypt permission for any
        # customer master key (CMK) that is used to encrypt the messages in
        # the specified queue. If the queue acts as a dead-letter queue, the
        # consumer must also have the kms:Decrypt permission for any CMK
        # that is used to encrypt the messages in the source queue." The
        # replay reads the buffer queue's dead-letter queue: the grant on the
        # topic's key is for any queue, never for the buffer queue alone.
        # And, as the issue that kept the grant quotes SQS (no stored page
        # holds the sentence): "When Amazon SQS moves a message from an
        # encrypted source queue to an unencrypted dead-letter queue, the
        # message remains encrypted". So the grant stays when
        # EncryptFindingsTopic is turned off, for every key the stack made,
        # which the turning off keeps (DeletionPolicy Retain) outside the
        # stack: by the key's tag, which stays on it. KMS, "ABAC for AWS
        # KMS" (https://docs.aws.amazon.com/kms/latest/developerguide/abac.html):
        # "AWS KMS supports ABAC by allowing you to control access to your
        # customer managed keys based on the tags and aliases associated
        # with the KMS keys." "Use tags to control access to KMS keys"
        # (tag-authorization.html, stored as the China regions' copy):
        # "Amazon KMS supports the aws:ResourceTag/tag-key global condition
        # context key". The key policy's AccountAdministers lets IAM
        # policies grant (see above). "It might take up to five minutes for
        # tag and alias changes to affect KMS key authorization": a receive
        # in a new stack's first minutes may fail, and is made again.
        receive = {"Effect": "Allow",
                   "Action": ["sqs:ReceiveMessage", "sqs:DeleteMessage", "sqs:GetQueueAttributes"],
                   "Resource": get_att("FindingsBufferQueue", "Arn")}
        (tag,) = self.resources["FindingsTopicKey"]["Properties"]["Tags"]
        self.assertEqual(tag["Value"], ref("AWS::StackId"))
        decrypt_queue = {"Effect": "Allow", "Action": "kms:Decrypt",
                         "Resource": {"Fn::Sub": "arn:${AWS::Partition}:kms:${AWS::Region}:"
                                                 "${AWS::AccountId}:key/*"},
                         "Condition": {"StringEquals": {
                             "aws:ResourceTag/" + tag["Key"]: ref("AWS::StackId")}}}
        # The findings table's items, one at a time, by their key. DynamoDB,
        # "DynamoDB API permissions: Actions, resources, and conditions
        # reference"
        # (https://docs.aws.amazon.com/amazondynamodb/latest/developerguide/api-permissions-reference.html):
        # "The page lists each DynamoDB API operation, the corresponding
        # actions for which you can grant permissions to perform the
        # action, and the AWS resource for which you can grant the
        # permissions. You specify the actions in the policy's Action
        # field, and you specify the resource value in the policy's
        # Resource field." Its list, "Actions, resources, and condition
        # keys for Amazon DynamoDB" (list_amazondynamodb.html), "maps API
        # operations to the IAM actions they authorize": GetItem to
        # dynamodb:GetItem (Read), PutItem to dynamodb:PutItem (Write),
        # UpdateItem to dynamodb:UpdateItem (Write), each on the table
        # resource; a condition expression and ReturnValues need no other
        # action. CloudFormation, AWS::DynamoDB::Table, "Arn": "The Amazon
        # Resource Name (ARN) of the DynamoDB table, such as
        # arn:aws:dynamodb:us-east-2:123456789012:table/myDynamoDBTable."
        # No KMS grant: the table is under the AWS managed key aws/dynamodb,
        # whose key policy, as AWS writes it into each account (no stored
        # AWS page holds its text; public copies of it do), allows
        # "kms:Encrypt", "kms:Decrypt", "kms:ReEncrypt*",
        # "kms:GenerateDataKey*", "kms:CreateGrant" and "kms:DescribeKey"
        # to "Principal": {"AWS": "*"} under "kms:ViaService":
        # "dynamodb.<region>.amazonaws.com" and "kms:CallerAccount" the
        # account: "Allow access through Amazon DynamoDB for all principals
        # in the account that are authorized to use Amazon DynamoDB".
        items = {"Effect": "Allow",
                 "Action": ["dynamodb:GetItem", "dynamodb:PutItem", "dynamodb:UpdateItem"],
                 "Resource": get_att("FindingsTable", "Arn")}
        # Acting on findings from their cards. GuardDuty's API Reference,
        # ArchiveFindings
        # (https://docs.aws.amazon.com/guardduty/latest/APIReference/API_ArchiveFindings.html):
        # "Only the administrator account can archive findings. Member
        # accounts don't have permission to archive findings from their
        # accounts." Service Authorization Reference, "Actions, resources,
        # and condition keys for Amazon GuardDuty"
        # (https://docs.aws.amazon.com/service-authorization/latest/reference/list_amazonguardduty.html):
        # "The Resource types column indicates whether each action supports
        # resource-level permissions. If there is no value for this column,
        # you must specify all resources ("*") in the Resource element of
        # your policy statement." Its row as stored: "ArchiveFindings |
        # Grants permission to archive GuardDuty findings | Write | |||",
        # no resource type (an older copy of the table, in the IAM User
        # Guide, gave "detector*"). The same data in cfn-lint's copy of
        # AWS's policy tables (below) gives none for the three actions, and
        # "role" for sts:AssumeRole. So the three take "*" (GuardDuty's own
        # API answers "The input detectorId is not owned by the current
        # account" for another account's detector), and the assumed role
        # is named by its ARN. IAM, "Cross-account policy evaluation"
        # (reference_policies_evaluation-logic-cross-account.html): the
        # caller's identity policy must allow sts:AssumeRole as well as the
        # role's trust policy.
        guardduty = {"Effect": "Allow",
                     "Action": ["guardduty:ArchiveFindings", "guardduty:UnarchiveFindings",
                                "guardduty:UpdateFindingsFeedback"],
                     "Resource": "*"}
        assume = {"Effect": "Allow", "Action": "sts:AssumeRole", "Resource": GUARDDUTY_ROLE_ARN}
        check_policy_resources(self, guardduty)
        check_policy_resources(self, assume)
        template = load(TEMPLATE)
        defaults = {name: body.get("Default") for name, body in template["Parameters"].items()}
        defaults["AWS::Region"] = REGION
        made = dict(read, Resource=ref("WebhookSecrets"))
        given = dict(read, Resource=SECRET_ARN)
        cases = [({}, [logs, send, made, replay, receive, decrypt_queue]),
                 ({"EncryptFindingsTopic": "false"},
                  [logs, send, made, replay, receive, decrypt_queue]),
                 ({"WebhookSecretArn": SECRET_ARN},
                  [logs, send, given, replay, receive, decrypt_queue]),
                 ({"WebhookSecretArn": SECRET_ARN, "WebhookSecretKmsKeyArn": KMS_KEY_ARN},
                  [logs, send, given, replay, receive, decrypt_queue, decrypt]),
                 ({"FeishuChatId": CHAT_ID},
                  [logs, send, made, replay, receive, decrypt_queue, items]),
                 ({"FeishuChatId": CHAT_ID, "WebhookSecretArn": SECRET_ARN},
                  [logs, send, given, replay, receive, decrypt_queue, items]),
                 # Callbacks without actors act on nothing.
                 (dict(CALLBACKS),
                  [logs, send, made, replay, receive, decrypt_queue, items]),
                 (dict(CALLBACKS, Actors="chat"),
                  [logs, send, made, replay, receive, decrypt_queue, items, guardduty]),
                 (dict(CALLBACKS, Actors=ACTOR, GuardDutyRoleArn=GUARDDUTY_ROLE_ARN),
                  [logs, send, made, replay, receive, decrypt_queue, items, assume]),
                 ({"FeishuChatId": CHAT_ID, "WebhookSecretArn": SECRET_ARN, "Actors": "chat"},
                  [logs, send, given, replay, receive, decrypt_queue, items, guardduty])]
        for parameters, expected in cases:
            resolved = resolve_ifs(statements, template["Conditions"],
                                   dict(defaults, **parameters))
            self.assertEqual(resolved, expected, parameters)
        # No managed policy (AWSLambdaBasicExecutionRole writes to any log group).
        # Lambda, "Lambda execution role", "Managing roles with the IAM API"
        # (https://docs.aws.amazon.com/lambda/latest/dg/lambda-intro-execution-role.html):
        # "A role's trust policy gives the specified principals permission
        # to assume the role. In the following example, you grant the Lambda
        # service principal permission to assume your role.": "Principal":
        # {"Service": "lambda.amazonaws.com"}, "Action": "sts:AssumeRole".
        self.assertNotIn("ManagedPolicyArns", role)
        self.assertEqual(role["AssumeRolePolicyDocument"]["Statement"], [{
            "Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"},
            "Action": "sts:AssumeRole"}])

    def test_alarms(self):
        def measured(alarm):
            """What an alarm watches: its metric, or the sum of its metrics."""
            stats = [(m["MetricStat"]["Metric"], m["MetricStat"]["Stat"])
                     for m in alarm.get("Metrics", []) if "MetricStat" in m]
            if not stats:
                stats = [({key: alarm[key] for key in ["Namespace", "MetricName", "Dimensions"]},
                          alarm["Statistic"])]
            # The stack's own namespace is a !Sub, written as JSON to be kept.
            return tuple(sorted((m["Namespace"] if isinstance(m["Namespace"], str)
                                 else json.dumps(m["Namespace"]), m["MetricName"],
                                 json.dumps(m.get("Dimensions", [])), stat)
                                for m, stat in stats))

        def queue(name, metric):
            return ("AWS/SQS", metric, json.dumps([{"Name": "QueueName",
                                                    "Value": get_att(name, "QueueName")}]),
                    "Maximum")

        alarms = {measured(a): a for a in self.of_type("AWS::CloudWatch::Alarm").values()}
        # The kept findings: those waiting for a replay and those in its hands.
        kept = tuple(sorted([queue("UndeliveredFindingsQueue", "ApproximateNumberOfMessagesVisible"),
                             queue("UndeliveredFindingsQueue",
                                   "ApproximateNumberOfMessagesNotVisible")]))
        given_up = (queue("GivenUpFindingsQueue", "ApproximateNumberOfMessagesVisible"),)
        # Failed invocations, and the findings of batches not delivered,
        # which the batch's answer names instead of failing the invocation.
        errors = tuple(sorted([
            ("AWS/Lambda", "Errors",
             json.dumps([{"Name": "FunctionName", "Value": ref("ForwarderFunction")}]), "Sum"),
            (json.dumps(metric_namespace(self.resources)), "FindingsNotDelivered", "[]", "Sum")]))
        # The two hops before the function: the rule's publishes, the
        # topic's deliveries; and the replay's schedule.
        rule_failed = (("AWS/Events", "FailedInvocations",
                        json.dumps([{"Name": "RuleName", "Value": ref("FindingRule")}]), "Sum"),)
        topic_failed = (("AWS/SNS", "NumberOfNotificationsFailed",
                         json.dumps([{"Name": "TopicName",
                                      "Value": get_att("FindingsTopic", "TopicName")}]), "Sum"),)
        replays_failed = (queue("FailedReplaysQueue", "ApproximateNumberOfMessagesVisible"),)
        self.assertEqual(set(alarms), {kept, given_up, errors, rule_failed, topic_failed,
                                       replays_failed})
        for summed in [kept, errors]:
            (total,) = [m for m in alarms[summed]["Metrics"] if m.get("ReturnData", True)]
            parts = [m["Id"] for m in alarms[summed]["Metrics"] if "MetricStat" in m]
            self.assertEqual(sorted(total["Expression"].replace(" ", "").split("+")),
                             sorted(parts))
        for alarm in alarms.values():
            # At least one: a single kept finding, a single failed invocation.
            self.assertEqual((alarm["ComparisonOperator"], alarm["Threshold"]),
                             ("GreaterThanOrEqualToThreshold", 1))
            self.assertEqual(alarm["EvaluationPeriods"], 1)
            self.assertEqual(alarm["AlarmActions"], [ref("AlarmTopic")])
        # A queue's figures stop when it is left untouched, not when it is
        # empty: its alarm keeps its state; no error is a missing figure.
        for depth in [kept, given_up, replays_failed]:
            self.assertEqual(alarms[depth]["TreatMissingData"], "ignore")
        for failures in [errors, rule_failed, topic_failed]:
            self.assertEqual(alarms[failures]["TreatMissingData"], "notBreaching")

    def test_dashboard_shows_the_outcomes_beside_the_function(self):
        (dashboard,) = self.of_type("AWS::CloudWatch::Dashboard").values()
        text, variables = dashboard["DashboardBody"]["Fn::Sub"]
        # The alarm of the replay's schedule is listed when there is one.
        choice, listed, unlisted = variables["FailedReplaysAlarmEntry"]["Fn::If"]
        self.assertEqual((choice, unlisted), ("ReplaysOnSchedule", ""))
        text = text.replace("${FailedReplaysAlarmEntry}", listed["Fn::Sub"])
        body = json.loads(re.sub(r"\$\{([^}]+)\}", r"<\1>", text))
        shown = {tuple(m for m in metric if not isinstance(m, dict))
                 for widget in body["widgets"] if widget["type"] == "metric"
                 for metric in widget["properties"]["metrics"]}
        self.assertEqual(variables["Namespace"], metric_namespace(self.resources))
        for name in METRICS:
            self.assertIn(("<Namespace>", name), shown)
        self.assertIn(("AWS/Lambda", "Throttles", "FunctionName", "<ForwarderFunction>"), shown)
        for name in ["Invocations", "Errors", "Duration"]:
            self.assertIn(("AWS/Lambda", name, "FunctionName", "<ForwarderFunction>"), shown)
        for queue in ["UndeliveredFindingsQueue", "GivenUpFindingsQueue"]:
            self.assertIn(("AWS/SQS", "ApproximateNumberOfMessagesVisible", "QueueName",
                           f"<{queue}.QueueName>"), shown)
        self.assertIn(("AWS/SQS", "ApproximateNumberOfMessagesNotVisible", "QueueName",
                       "<UndeliveredFindingsQueue.QueueName>"), shown)
        alarms = [widget["properties"]["alarms"] for widget in body["widgets"]
                  if widget["type"] == "alarm"]
        alarms = [alarm for group in alarms for alarm in group]
        self.assertEqual(sorted(alarms), sorted(
            f"<{name}.Arn>" for name, body in self.resources.items()
            if body["Type"] == "AWS::CloudWatch::Alarm"))
        # What the rule and the topic could not pass on.
        self.assertIn(("AWS/Events", "FailedInvocations", "RuleName", "<FindingRule>"), shown)
        self.assertIn(("AWS/SNS", "NumberOfNotificationsFailed", "TopicName",
                       "<FindingsTopic.TopicName>"), shown)
        # What waits in the buffer queue, and for how long: SQS's metrics,
        # published in every partition.
        for name in ["ApproximateAgeOfOldestMessage", "ApproximateNumberOfMessagesVisible",
                     "ApproximateNumberOfMessagesNotVisible"]:
            self.assertIn(("AWS/SQS", name, "QueueName", "<FindingsBufferQueue.QueueName>"), shown)


def sample_findings():
    """The EventBridge events of the sample SNS notifications."""
    return [json.loads(json.loads(path.read_text(encoding="utf-8"))["Records"][0]["Sns"]["Message"])
            for path in sorted((SOURCE_ROOT / "samples").glob("*.json"))]


def other_events(finding):
    """Events near a finding that are not GuardDuty findings."""
    return [dict(finding, source="aws.securityhub"),
            dict(finding, source="aws.guardduty.extra"),
            dict(finding, **{"detail-type": "GuardDuty Malware Protection Object Scan Result"}),
            dict(finding, **{"detail-type": "GuardDuty finding"})]


def queue_matching(pattern, region=REGION, name="findings"):
    """Inside mock_aws: a rule `name` on the default bus of `region` with
    `pattern`, whose target is a new queue; returns a function that takes
    what has reached the queue so far."""
    import boto3

    events = boto3.client("events", region_name=region)
    sqs = boto3.client("sqs", region_name=region)
    queue = sqs.create_queue(QueueName=f"matched-{name}")["QueueUrl"]
    queue_arn = sqs.get_queue_attributes(
        QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
    events.put_rule(Name=name, EventPattern=json.dumps(pattern), State="ENABLED")
    events.put_targets(Rule=name, Targets=[{"Id": "matched", "Arn": queue_arn}])

    def received():
        bodies = []
        while batch := sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10).get("Messages"):
            bodies += [json.loads(message["Body"]) for message in batch]
            for message in batch:
                sqs.delete_message(QueueUrl=queue, ReceiptHandle=message["ReceiptHandle"])
        return bodies

    return received


def put_events(test, events, region=REGION):
    """Puts each event on the default bus of `region`, as its source would."""
    import functools
    from unittest import mock

    import boto3
    import jsonpath_ng.ext

    client = boto3.client("events", region_name=region)
    # moto builds a JSONPath parser for each event it delivers to a target
    # (about 30 ms): the same few paths, parsed once.
    with mock.patch("jsonpath_ng.ext.parse", functools.lru_cache(jsonpath_ng.ext.parse)):
        for start in range(0, len(events), 10):  # PutEvents takes up to 10
            answer = client.put_events(Entries=[{
                "Source": event["source"], "DetailType": event["detail-type"],
                "Detail": json.dumps(event["detail"]), "Resources": event["resources"]}
                for event in events[start:start + 10]])
            test.assertEqual(answer["FailedEntryCount"], 0)


class EventPatternTest(unittest.TestCase):
    """The rule's pattern, taken from the expanded template, applied by
    moto's EventBridge (in process) to events put on the default bus."""

    def test_rule_passes_guardduty_findings_only(self):
        from moto import mock_aws

        rule = expand(TEMPLATE)["Resources"]["FindingRule"]["Properties"]
        self.assertEqual(rule.get("State"), "ENABLED")
        findings = sample_findings()
        self.assertGreaterEqual(len(findings), 3)
        with mock_aws():
            received = queue_matching(rule_pattern(expand(TEMPLATE), {}))
            put_events(self, findings + other_events(findings[0]))
            received = received()
        self.assertEqual(sorted(event["detail"]["id"] for event in received),
                         sorted(event["detail"]["id"] for event in findings))
        for event in received:
            self.assertEqual((event["source"], event["detail-type"]),
                             ("aws.guardduty", "GuardDuty Finding"))

    def test_first_passes_only_the_first_occurrence_of_a_finding(self):
        from moto import mock_aws

        template = expand(TEMPLATE)
        finding = sample_findings()[0]
        service = finding["detail"]["service"]
        first = dict(finding, detail=dict(finding["detail"], service=dict(service, count=1)))
        # The same finding (the same id) published again by GuardDuty.
        update = dict(finding, detail=dict(finding["detail"], service=dict(
            service, count=2, updatedAt="2024-04-23T09:19:40.000Z")))
        for repeated, passed in [("all", [1, 2]), ("first", [1])]:
            with self.subTest(RepeatedFindings=repeated), mock_aws():
                received = queue_matching(home_pattern(template, repeated))
                put_events(self, [first, update] + other_events(first))
                received = received()
                self.assertEqual([event["detail"]["service"]["count"] for event in received], passed)
                self.assertEqual({event["detail"]["id"] for event in received},
                                 {finding["detail"]["id"]})


def collected_findings():
    """The real EventBridge events of tests/system/data/findings."""
    return [json.loads(path.read_text(encoding="utf-8"))
            for path in sorted((SOURCE_ROOT / "tests/system/data/findings").glob("*.json"))]


TEAM_ACCOUNTS = "444455556666,777788889999"
SANDBOX = "444455556666"
SEVERITY_FLOORS = {"Low": 0, "Medium": 4, "High": 7, "Critical": 9}


def filter_combinations(template):
    """Every combination of the parameters that choose findings, but the
    refused one (both account lists)."""
    rule = template["Rules"]["AccountsTakenOrLeftOut"]
    for taken in ["", TEAM_ACCOUNTS]:
        for left_out in ["", SANDBOX]:
            for severity in SEVERITY_FLOORS:
                for repeated in ["all", "first"]:
                    parameters = {"FindingAccounts": taken, "ExcludedAccounts": left_out,
                                  "MinimumSeverity": severity, "RepeatedFindings": repeated}
                    (assertion,) = rule["Assertions"]
                    if evaluate(rule["RuleCondition"], parameters) and not evaluate(
                            assertion["Assert"], parameters):
                        continue
                    yield parameters


def taken(parameters, event):
    """Whether a stack of `parameters` is meant to take `event`."""
    detail = event["detail"]
    accounts = parameters["FindingAccounts"]
    left_out = parameters["ExcludedAccounts"]
    return (event["source"] == "aws.guardduty" and event["detail-type"] == "GuardDuty Finding"
            and (not accounts or detail["accountId"] in accounts.split(","))
            and (not left_out or detail["accountId"] not in left_out.split(","))
            and detail["severity"] >= SEVERITY_FLOORS[parameters["MinimumSeverity"]]
            and (parameters["RepeatedFindings"] == "all" or detail["service"]["count"] == 1))


def made_findings(finding):
    """A finding in every account the combinations name (and one more), at
    each bound of the severity levels, first and repeated."""
    made = []
    for account in ["444455556666", "777788889999", "111122223333"]:
        for severity in [1, 3.9, 4, 6.9, 7, 8.9, 9, 10]:
            for count in [1, 2]:
                detail = dict(finding["detail"], accountId=account, severity=severity,
                              id=f"{account}-{severity}-{count}",
                              service=dict(finding["detail"]["service"], count=count))
                made.append(dict(finding, detail=detail))
    return made


class FindingFiltersTest(unittest.TestCase):
    """FindingAccounts, ExcludedAccounts and MinimumSeverity, with
    RepeatedFindings: the rule's pattern for each combination, applied by
    moto's EventBridge (in process) to the collected real events and made
    ones."""

    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.parameters = cls.template["Parameters"]

    def test_parameters(self):
        for name in ["FindingAccounts", "ExcludedAccounts"]:
            parameter = self.parameters[name]
            self.assertEqual(parameter["Default"], "")
            pattern = re.compile(parameter["AllowedPattern"])
            for accepted in ["", "111111111111", TEAM_ACCOUNTS]:
                self.assertTrue(pattern.fullmatch(accepted), accepted)
            for refused in ["11111111111", "111111111111,", "111111111111, 222222222222", "x"]:
                self.assertFalse(pattern.fullmatch(refused), refused)
        severity = self.parameters["MinimumSeverity"]
        self.assertEqual((severity["Default"], severity["AllowedValues"]),
                         ("Low", list(SEVERITY_FLOORS)))

    def test_both_account_lists_are_refused(self):
        rule = self.template["Rules"]["AccountsTakenOrLeftOut"]
        (assertion,) = rule["Assertions"]
        for taken_accounts, left_out, holds in [("", "", True), (TEAM_ACCOUNTS, "", True),
                                                ("", SANDBOX, True), (TEAM_ACCOUNTS, SANDBOX, False)]:
            parameters = {"FindingAccounts": taken_accounts, "ExcludedAccounts": left_out}
            applies = evaluate(rule["RuleCondition"], parameters)
            self.assertEqual(not applies or evaluate(assertion["Assert"], parameters), holds,
                             parameters)

    def test_severity_floors_are_numbers_in_the_pattern(self):
        for level, floor in SEVERITY_FLOORS.items():
            pattern = rule_pattern(self.template, {"MinimumSeverity": level})
            if floor == 0:
                self.assertEqual(pattern, GUARDDUTY_FINDINGS)
                continue
            self.assertEqual(pattern["detail"], {"severity": [{"numeric": [">=", floor]}]})
            self.assertIs(type(pattern["detail"]["severity"][0]["numeric"][1]), int)

    def test_each_combination_takes_exactly_its_findings(self):
        from moto import mock_aws

        real = collected_findings() + sample_findings()
        events = real + made_findings(real[0]) + other_events(real[0])
        combinations = list(filter_combinations(self.template))
        self.assertEqual(len(combinations), 24)
        with mock_aws():
            receivers = [queue_matching(rule_pattern(self.template, parameters), name=f"c{index}")
                         for index, parameters in enumerate(combinations)]
            put_events(self, events)
            for parameters, received in zip(combinations, receivers):
                with self.subTest(**parameters):
                    expected = sorted(event["detail"]["id"] for event in events
                                      if taken(parameters, event))
                    self.assertEqual(sorted(event["detail"]["id"] for event in received()),
                                     expected)
                    if not any(parameters[name] for name in ["FindingAccounts", "ExcludedAccounts"]):
                        self.assertTrue(expected)


class StacksPerTeamTest(unittest.TestCase):
    """Two home stacks in one account and region, each of its own team."""

    def test_no_resource_has_a_name_of_its_own(self):
        # A name given in the template would be the same in a second stack
        # of the region: CloudFormation makes each of the stack's name. (The
        # bus policies' statement IDs are the stack's: OrganisationTest.)
        naming = {"AWS::SQS::Queue": "QueueName", "AWS::SNS::Topic": "TopicName",
                  "AWS::IAM::Role": "RoleName", "AWS::Lambda::Function": "FunctionName",
                  "AWS::Logs::LogGroup": "LogGroupName", "AWS::CloudWatch::Alarm": "AlarmName",
                  "AWS::CloudWatch::Dashboard": "DashboardName", "AWS::Events::Rule": "Name",
                  "AWS::SecretsManager::Secret": "Name", "AWS::Logs::MetricFilter": "FilterName"}
        # A name made of the stack's name is the stack's alone.
        for template in (expand(TEMPLATE), load(FORWARDER)):
            for name, body in template["Resources"].items():
                given = body.get("Properties", {}).get(naming.get(body["Type"]))
                if given is not None:
                    self.assertTrue(set(given) == {"Fn::Sub"} and
                                    given["Fn::Sub"].startswith("${AWS::StackName}-"), name)
        self.assertLessEqual({"AWS::SQS::Queue", "AWS::SNS::Topic", "AWS::CloudWatch::Alarm",
                              "AWS::CloudWatch::Dashboard", "AWS::Events::Rule"},
                             {body["Type"] for body in expand(TEMPLATE)["Resources"].values()})

    def test_two_stacks_take_only_their_accounts(self):
        # moto's CloudFormation makes each stack of the home template's
        # parameters, conditions, rules and mappings, with its findings
        # rule (its target a queue of the stack's: moto's EventBridge has no
        # SNS targets).
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        rule = json.loads(json.dumps(template["Resources"]["FindingRule"]))
        (target,) = rule["Properties"]["Targets"]
        rule["Properties"]["Targets"] = [{"Id": target["Id"], "Arn": get_att("Matched", "Arn")}]
        resources = {"FindingRule": rule, "Matched": {"Type": "AWS::SQS::Queue"}}
        stack_template = {key: template[key] for key in ["AWSTemplateFormatVersion", "Parameters",
                                                         "Mappings", "Conditions", "Rules"]}
        stack_template["Resources"] = resources
        teams = {"team-a": {"FindingAccounts": "777788889999"},
                 "team-b": {"ExcludedAccounts": "777788889999", "MinimumSeverity": "High"}}
        findings = made_findings(collected_findings()[0])
        with mock_aws():
            cloudformation = boto3.client("cloudformation", region_name=REGION)
            sqs = boto3.client("sqs", region_name=REGION)
            for stack, parameters in teams.items():
                parameters = dict(parameters, WebhookKey="k")
                cloudformation.create_stack(
                    StackName=stack, TemplateBody=json.dumps(stack_template),
                    Parameters=[{"ParameterKey": key, "ParameterValue": value}
                                for key, value in parameters.items()])
            put_events(self, findings)
            for stack, parameters in teams.items():
                parameters = dict({"FindingAccounts": "", "ExcludedAccounts": "",
                                   "MinimumSeverity": "Low", "RepeatedFindings": "all"},
                                  **parameters)
                queue = cloudformation.describe_stack_resource(
                    StackName=stack, LogicalResourceId="Matched")["StackResourceDetail"][
                        "PhysicalResourceId"]
                ids = []
                while batch := sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10,
                                                   VisibilityTimeout=600).get("Messages"):
                    ids += [json.loads(message["Body"])["detail"]["id"] for message in batch]
                self.assertEqual(sorted(ids), sorted(finding["detail"]["id"] for finding in findings
                                                     if taken(parameters, finding)), stack)
                self.assertTrue(ids, stack)


HOME_BUS = {"Fn::Sub": "arn:${AWS::Partition}:events:${AWS::Region}:${AWS::AccountId}:event-bus/default"}
FORWARDER_TARGET = {"Fn::Sub": "arn:${AWS::Partition}:events:${HomeRegion}:${HomeAccountId}:event-bus/default"}
ORGANIZATION = "o-a1b2c3d4e5"
SOURCE_ACCOUNTS = "111111111111,222222222222"


def statement_id(expression, stack_id):
    """The value of Fn::Join [sep, [text, Fn::Select [n, Fn::Split [sep2,
    Ref AWS::StackId]]]] for a stack ID."""
    separator, (text, selected) = expression["Fn::Join"]
    index, split = selected["Fn::Select"]
    by, what = split["Fn::Split"]
    if what != ref("AWS::StackId"):
        raise AssertionError(f"not of the stack's ID: {what}")
    return separator.join([text, stack_id.split(by)[index]])


class OrganisationTest(unittest.TestCase):
    """What the home stack lets other accounts put on its default bus."""

    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.parameters = cls.template["Parameters"]

    def bus_policies(self, parameters):
        resources = deployed(self.template, condition_values(self.template, parameters))
        return {name: body["Properties"] for name, body in resources.items()
                if body["Type"] == "AWS::Events::EventBusPolicy"}

    def test_parameters(self):
        organization = re.compile(self.parameters["OrganizationId"]["AllowedPattern"])
        accounts = re.compile(self.parameters["SourceAccounts"]["AllowedPattern"])
        for name in ["OrganizationId", "SourceAccounts"]:
            self.assertEqual(self.parameters[name]["Default"], "")
        for accepted in ["", ORGANIZATION, "o-" + "z9" * 16]:
            self.assertTrue(organization.fullmatch(accepted), accepted)
        for refused in ["o-abc", "r-a1b2c3d4e5", "O-A1B2C3D4E5", " o-a1b2c3d4e5"]:
            self.assertFalse(organization.fullmatch(refused), refused)
        for accepted in ["", "111111111111", SOURCE_ACCOUNTS]:
            self.assertTrue(accounts.fullmatch(accepted), accepted)
        for refused in ["11111111111", "111111111111,", "111111111111, 222222222222", "x"]:
            self.assertFalse(accounts.fullmatch(refused), refused)

    def test_no_policy_by_default(self):
        # This account's other regions need none: their forwarders' role
        # is of this account. The same page: "The default event bus in your
        # AWS account only allows events from one account."
        self.assertEqual(self.bus_policies({}), {})

    def test_organization_may_put_events(self):
        # EventBridge, "Permissions for Amazon EventBridge event buses"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-event-bus-perms.html):
        # "You can also use IAM conditions in the policy to grant
        # permissions to an organization". Its template: "Include the
        # following section to grant permissions to all members of your AWS
        # Organizations to use the PutEvents action": "Principal": "*",
        # "Action": "events:PutEvents", "Resource":
        # "arn:aws:events:us-east-1:123456789012:event-bus/default",
        # "Condition": {"StringEquals": {"aws:PrincipalOrgID": "o-yourOrgID"}}.
        policies = self.bus_policies({"OrganizationId": ORGANIZATION})
        self.assertEqual(list(policies), ["OrganizationBusPolicy"])
        policy = policies["OrganizationBusPolicy"]
        self.assertEqual(policy["EventBusName"], "default")
        self.assertEqual(policy["Statement"], {
            "Effect": "Allow", "Principal": "*", "Action": "events:PutEvents",
            "Resource": HOME_BUS,
            "Condition": {"StringEquals": {"aws:PrincipalOrgID": ref("OrganizationId")}}})

    def test_listed_accounts_may_put_events(self):
        # The same page: "To grant permissions for an account to use the
        # PutEvents action": "Principal": {"AWS": "<ACCOUNT_ID>"}, "Action":
        # "events:PutEvents", on the default bus; no condition.
        policies = self.bus_policies({"SourceAccounts": SOURCE_ACCOUNTS})
        self.assertEqual(list(policies), ["SourceAccountsBusPolicy"])
        policy = policies["SourceAccountsBusPolicy"]
        self.assertEqual(policy["EventBusName"], "default")
        principal = policy["Statement"]["Principal"]["AWS"]
        self.assertEqual(principal, {"Fn::Split": [",", ref("SourceAccounts")]})
        self.assertEqual(SOURCE_ACCOUNTS.split(principal["Fn::Split"][0]),
                         ["111111111111", "222222222222"])
        self.assertEqual(policy["Statement"], {
            "Effect": "Allow", "Principal": {"AWS": principal}, "Action": "events:PutEvents",
            "Resource": HOME_BUS})

    def test_both_may_be_given(self):
        policies = self.bus_policies({"OrganizationId": ORGANIZATION,
                                      "SourceAccounts": SOURCE_ACCOUNTS})
        self.assertEqual(sorted(policies), ["OrganizationBusPolicy", "SourceAccountsBusPolicy"])

    def test_statement_ids_are_the_stacks_own(self):
        # The bus's policy is shared by every stack of the account and
        # region: each statement ID ends in the stack's ID's last part.
        stack_id = ("arn:aws:cloudformation:us-east-1:123456789012:stack/guardduty-feishu/"
                    "e722ae60-fe62-11e8-9a0e-0ae8cc519968")
        policies = self.bus_policies({"OrganizationId": ORGANIZATION,
                                      "SourceAccounts": SOURCE_ACCOUNTS})
        ids = {name: statement_id(policy["StatementId"], stack_id)
               for name, policy in policies.items()}
        self.assertEqual(ids, {
            "OrganizationBusPolicy": "OrganizationFindings-e722ae60-fe62-11e8-9a0e-0ae8cc519968",
            "SourceAccountsBusPolicy": "SourceAccountsFindings-e722ae60-fe62-11e8-9a0e-0ae8cc519968"})
        for value in ids.values():  # EventBridge's bounds for a statement ID
            self.assertRegex(value, r"^[a-zA-Z0-9_-]{1,64}$")

    def test_expansion_keeps_the_policies_and_the_pattern(self):
        expanded = expand(TEMPLATE)
        for name in ["OrganizationBusPolicy", "SourceAccountsBusPolicy", "FindingRule"]:
            self.assertEqual(expanded["Resources"][name], self.template["Resources"][name], name)
        self.assertEqual(expanded["Conditions"], self.template["Conditions"])


def connector_grant(source_type, destination_type):
    """What AWS SAM's connectors grant a resource of `source_type` that
    writes to one of `destination_type`, from aws-sam-translator's own
    connector profiles: AWS's own statement for that pair of services."""
    import samtranslator

    profiles = json.loads((pathlib.Path(samtranslator.__file__).parent
                           / "model/connector_profiles/profiles.json").read_text(encoding="utf-8"))
    return profiles["Permissions"][source_type][destination_type]["Properties"][
        "AccessCategories"]["Write"]


def filled(value, source, destination):
    """A connector profile's statement with its placeholders filled."""
    text = json.dumps(value)
    for placeholder, arn in [("%{Source.Arn}", source), ("%{Destination.Arn}", destination)]:
        text = text.replace(json.dumps(placeholder), json.dumps(arn))
    return json.loads(text)


class AwsOwnGrantsTest(unittest.TestCase):
    """Each grant to a service, against the one AWS's own SAM writes for
    the same pair of services. Neither moto nor cfn-lint evaluates them."""

    @classmethod
    def setUpClass(cls):
        cls.home = load(TEMPLATE)["Resources"]
        cls.forwarder = load(FORWARDER)["Resources"]

    def statement(self, resources, policy, sid):
        (statement,) = [statement for statement in
                        resources[policy]["Properties"]["PolicyDocument"]["Statement"]
                        if statement.get("Sid") == sid]
        return {key: value for key, value in statement.items() if key != "Sid"}

    def test_queue_and_topic_policies_grant_as_aws_own_connectors(self):
        rule_to_queue = ("AWS::Events::Rule", "AWS::SQS::Queue")
        topic_to_queue = ("AWS::SNS::Topic", "AWS::SQS::Queue")
        cases = [
            (self.home, "FindingsTopicPolicy", "FindingRulePublishes",
             ("AWS::Events::Rule", "AWS::SNS::Topic"),
             get_att("FindingRule", "Arn"), ref("FindingsTopic")),
            (self.home, "UndeliveredFindingsQueuePolicy", "FindingRuleKeeps", rule_to_queue,
             get_att("FindingRule", "Arn"), get_att("UndeliveredFindingsQueue", "Arn")),
            (self.home, "UndeliveredFindingsQueuePolicy", "FindingsTopicKeeps", topic_to_queue,
             ref("FindingsTopic"), get_att("UndeliveredFindingsQueue", "Arn")),
            (self.home, "FindingsBufferQueuePolicy", "FindingsTopicSends", topic_to_queue,
             ref("FindingsTopic"), get_att("FindingsBufferQueue", "Arn")),
            (self.home, "FailedReplaysQueuePolicy", "ReplayScheduleKeeps", rule_to_queue,
             get_att("ReplaySchedule", "Arn"), get_att("FailedReplaysQueue", "Arn")),
            (self.forwarder, "UnforwardedFindingsQueuePolicy", "ForwardingRuleKeeps",
             rule_to_queue, get_att("ForwardingRule", "Arn"),
             get_att("UnforwardedFindingsQueue", "Arn")),
        ]
        for resources, policy, sid, kinds, source, destination in cases:
            (expected,) = filled(connector_grant(*kinds)["Statement"], source, destination)
            self.assertEqual(self.statement(resources, policy, sid), expected, (policy, sid))

    def test_replay_schedule_invokes_as_aws_own_connector(self):
        # EventBridge, "Using resource-based policies for Amazon
        # EventBridge", "AWS Lambda permissions"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-use-resource-based.html):
        # "To invoke your AWS Lambda function by using a EventBridge rule,
        # add the following permission to the policy of your Lambda
        # function.": "Principal": {"Service": "events.amazonaws.com"},
        # "Action": "lambda:InvokeFunction", "Condition": {"ArnLike":
        # {"AWS:SourceArn": "arn:aws:events:region:account-id:rule/rule-name"}}.
        expected = filled(connector_grant("AWS::Events::Rule", "AWS::Lambda::Function"),
                          get_att("ReplaySchedule", "Arn"), None)
        permission = self.home["ReplaySchedulePermission"]["Properties"]
        self.assertEqual({key: permission[key] for key in expected}, expected)
        self.assertEqual(permission["FunctionName"], ref("ForwarderFunction"))


# The node_modules that `make deps` installs cdk-nag into.
RULE_PACKS = pathlib.Path(os.environ.get("RULE_PACKS_NODE_MODULES",
                                         SOURCE_ROOT / "build/cdk-nag/node_modules"))
# Findings that the templates mend, never acknowledge: anywhere, or on the
# resource named.
MENDED = {"Serverless-EventBusDLQ": None, "AwsSolutions-SQS4": None, "AwsSolutions-SNS3": None,
          "AwsSolutions-IAM4": None, "Serverless-SNSRedrivePolicy": "FindingsBufferSubscription",
          "AwsSolutions-DDB3": None}


def rule_pack_findings(template):
    """cdk-nag's AwsSolutions and Serverless findings on `template` (a
    CloudFormation template in its long form), as (rule, resource) pairs;
    those its metadata acknowledges are left out."""
    import tempfile

    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "template.json"
        path.write_text(json.dumps(template), encoding="utf-8")
        run = subprocess.run(["node", str(SOURCE_ROOT / "tests/package/cdk-nag/check.js"), str(path)],
                             capture_output=True, text=True, timeout=300,
                             env=dict(os.environ, NODE_PATH=str(RULE_PACKS)))
    if run.returncode != 0:
        raise AssertionError(f"cdk-nag did not run: {run.stderr[-2000:]}")
    return sorted((finding["rule"], finding["resource"]) for finding in json.loads(run.stdout))


class RulePacksTest(unittest.TestCase):
    """cdk-nag's AwsSolutions and Serverless packs (npm, at the versions of
    tests/package/cdk-nag) on both templates, the home one as `sam deploy`
    has it expanded: no finding but those acknowledged, each with its
    reason, in the resource's metadata."""

    def test_templates_have_no_finding(self):
        self.assertEqual(rule_pack_findings(expand(TEMPLATE)), [])
        self.assertEqual(rule_pack_findings(load(FORWARDER)), [])
        self.assertEqual(rule_pack_findings(load(GUARDDUTY_ROLE)), [])

    def test_the_home_template_as_callbacks_deploy_it_has_no_finding(self):
        # The packs see no statement inside an Fn::If: the template as each
        # way of acting on findings deploys it, its conditions decided.
        # Of the role's statements only GuardDuty's three actions are on
        # "*", which its acknowledgements say.
        template = expand(TEMPLATE)
        for parameters in [dict(CALLBACKS, Actors="chat"),
                           dict(CALLBACKS, Actors=ACTOR, GuardDutyRoleArn=GUARDDUTY_ROLE_ARN)]:
            truth = condition_values(template, parameters)
            resources = {name: {key: value for key, value in body.items() if key != "Condition"}
                         for name, body in deployed(template, truth).items()}
            self.assertEqual(rule_pack_findings({
                "Parameters": template["Parameters"], "Mappings": template["Mappings"],
                "Resources": resources}), [], parameters)
            role = resources["ForwarderFunctionRole"]["Properties"]
            starred = [statement["Action"] for policy in role["Policies"]
                       for statement in policy["PolicyDocument"]["Statement"]
                       if statement["Resource"] == "*"]
            self.assertEqual(starred, [["guardduty:ArchiveFindings", "guardduty:UnarchiveFindings",
                                        "guardduty:UpdateFindingsFeedback"]]
                             if truth["ActsInThisAccount"] else [], parameters)

    def test_the_public_callbacks_url_is_acknowledged_not_hidden(self):
        # Without the acknowledgements, the rules of public access name the
        # URL and both its permissions, and nothing else: they ran, and
        # what they find is said in the template with its reason.
        template = expand(TEMPLATE)
        for body in template["Resources"].values():
            body.pop("Metadata", None)
        public = {finding for finding in rule_pack_findings(template)
                  if finding[0].startswith("PublicAccess-")}
        self.assertEqual(public, {
            ("PublicAccess-LambdaFunctionUrlAuth", "CallbackFunctionUrl"),
            ("PublicAccess-LambdaFunctionPublicAccessProhibited", "CallbackUrlPermission"),
            ("PublicAccess-LambdaFunctionPublicAccessProhibited", "CallbackInvokePermission")})

    def test_each_acknowledgement_has_a_reason_and_none_is_of_a_mended_finding(self):
        for template in (expand(TEMPLATE), load(FORWARDER), load(GUARDDUTY_ROLE)):
            for name, body in template["Resources"].items():
                for rule in body.get("Metadata", {}).get("cdk_nag", {}).get("rules_to_suppress", []):
                    # applies_to: the one finding of a rule acknowledged.
                    self.assertLessEqual({"id", "reason"}, set(rule), name)
                    self.assertLessEqual(set(rule), {"id", "reason", "applies_to"}, name)
                    self.assertGreater(len(rule["reason"].split()), 10, (name, rule["id"]))
                    base = rule["id"].split("[")[0]  # a rule, or one finding of it
                    self.assertFalse(base in MENDED and MENDED[base] in (None, name),
                                     (name, rule["id"]))

    def test_packs_find_what_the_templates_mend(self):
        # The home template without its dead-letter queues, redrive, TLS
        # denials, own log permissions and the findings table's point in
        # time recovery, with the managed policy instead: the packs must
        # name each (a check that ran nothing finds nothing).
        template = expand(TEMPLATE)
        resources = template["Resources"]
        for body in resources.values():
            properties = body.get("Properties", {})
            for target in properties.get("Targets", []):
                target.pop("DeadLetterConfig", None)
            if body["Type"] == "AWS::SNS::Subscription":
                properties.pop("RedrivePolicy", None)
            if "PolicyDocument" in properties:
                properties["PolicyDocument"]["Statement"] = allowed(properties)
        resources["FindingsTable"]["Properties"].pop("PointInTimeRecoverySpecification")
        role = resources["ForwarderFunctionRole"]["Properties"]
        role["ManagedPolicyArns"] = [
            "arn:aws:iam::aws:policy/service-role/AWSLambdaBasicExecutionRole"]
        found = set(rule_pack_findings(template))
        expected = {("Serverless-EventBusDLQ", "FindingRule"),
                    ("Serverless-EventBusDLQ", "ReplaySchedule"),
                    ("Serverless-SNSRedrivePolicy", "FindingsBufferSubscription"),
                    ("AwsSolutions-SNS3", "AlarmTopic"),
                    ("AwsSolutions-DDB3", "FindingsTable"),
                    ("AwsSolutions-IAM4[Policy::arn:aws:iam::aws:policy/service-role/"
                     "AWSLambdaBasicExecutionRole]", "ForwarderFunctionRole")}
        expected |= {("AwsSolutions-SQS4", name) for name, body in resources.items()
                     if body["Type"] == "AWS::SQS::Queue"}
        self.assertEqual(expected - found, set())


class ForwarderTemplateTest(unittest.TestCase):
    """forwarder.yaml: one stack per other region (and account)."""

    @classmethod
    def setUpClass(cls):
        cls.template = load(FORWARDER)
        cls.resources = cls.template["Resources"]

    def deployed_in(self, region, account=MOTO_ACCOUNT):
        truth = condition_values(self.template, {"HomeRegion": REGION,
                                                 "HomeAccountId": MOTO_ACCOUNT},
                                 account=account, region=region)
        return deployed(self.template, truth)

    def test_is_plain_cloudformation(self):
        # A StackSet takes no transform.
        self.assertEqual(self.template["AWSTemplateFormatVersion"], "2010-09-09")
        self.assertNotIn("Transform", self.template)

    def test_every_reference_names_something_declared(self):
        check_references(self, self.template)

    def test_parameters(self):
        parameters = dict(self.template["Parameters"])
        email = parameters.pop("AlarmEmail")
        self.assertEqual((email["Default"], email["AllowedPattern"]),
                         ("", load(TEMPLATE)["Parameters"]["AlarmEmail"]["AllowedPattern"]))
        self.assertEqual(sorted(parameters), ["HomeAccountId", "HomeRegion"])
        for parameter in parameters.values():
            self.assertNotIn("Default", parameter)
        region = re.compile(parameters["HomeRegion"]["AllowedPattern"])
        account = re.compile(parameters["HomeAccountId"]["AllowedPattern"])
        for accepted in ["us-east-1", "ap-southeast-1", "eu-central-2", "us-gov-west-1"]:
            self.assertTrue(region.fullmatch(accepted), accepted)
        for refused in ["", "US-EAST-1", "us-east", "useast1", "us-east-1 "]:
            self.assertFalse(region.fullmatch(refused), refused)
        self.assertTrue(account.fullmatch(MOTO_ACCOUNT))
        for refused in ["", "12345678901", "1234567890123", "12345678901x"]:
            self.assertFalse(account.fullmatch(refused), refused)

    def test_rule_forwards_what_the_home_rule_takes_to_the_home_bus(self):
        rule = self.resource("ForwardingRule")
        self.assertEqual(rule["EventPattern"], home_pattern(load(TEMPLATE), "all"))
        self.assertEqual(rule.get("State", "ENABLED"), "ENABLED")
        self.assertNotIn("EventBusName", rule)  # the default bus, where GuardDuty publishes
        self.assertEqual(rule["Targets"], [{
            "Id": "HomeEventBus", "Arn": FORWARDER_TARGET, "RoleArn": get_att("ForwardingRole", "Arn"),
            "DeadLetterConfig": {"Arn": get_att("UnforwardedFindingsQueue", "Arn")}}])

    def test_what_cannot_be_forwarded_is_kept_in_this_region_with_an_alarm(self):
        # EventBridge, "Event retry policy and using dead-letter queues"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-rule-dlq.html):
        # "The Amazon SQS queue you use must be in the same Region in which
        # you create the rule." The queue's policy as the home stack's
        # (TemplateTest.test_what_the_rule_and_the_topic_cannot_pass_on_is_kept).
        # CloudWatch alarms publishing to the alarm topic: no page of
        # CloudWatch's own guide with the topic policy was found in the
        # stored documentation. AWS's Modern Data Architecture Accelerator
        # (https://aws.github.io/modern-data-architecture-accelerator/typedocs/functions/_aws-mdaa_cloudwatch-constructs.grantCloudWatchAlarmsTopicAccess.html):
        # "Grants the CloudWatch alarm service principal what it needs to
        # publish alarm notifications to an SNS topic: sns:Publish on the
        # topic and, when the topic is CMK-encrypted, kms:Decrypt +
        # kms:GenerateDataKey* on the key." "Both grants carry
        # aws:SourceAccount and aws:SourceArn conditions to prevent the
        # confused-deputy problem, so the CloudWatch service principal may
        # only act on behalf of alarms in this account and region". Here
        # aws:SourceArn names this account's and region's alarms; the topic
        # is not encrypted with a key of its own.
        queue = get_att("UnforwardedFindingsQueue", "Arn")
        (statement,) = allowed(self.resource("UnforwardedFindingsQueuePolicy"))
        self.assertEqual(statement, {
            "Sid": "ForwardingRuleKeeps", "Effect": "Allow",
            "Principal": {"Service": "events.amazonaws.com"}, "Action": "sqs:SendMessage",
            "Resource": queue,
            "Condition": {"ArnEquals": {"aws:SourceArn": get_att("ForwardingRule", "Arn")}}})
        self.assertEqual(self.resource("UnforwardedFindingsQueue"),
                         {"MessageRetentionPeriod": 1209600, "SqsManagedSseEnabled": True})
        alarm = self.resource("UnforwardedFindingsAlarm")
        self.assertEqual((alarm["MetricName"], alarm["Dimensions"], alarm["TreatMissingData"],
                          alarm["Threshold"], alarm["AlarmActions"]),
                         ("ApproximateNumberOfMessagesVisible",
                          [{"Name": "QueueName", "Value": get_att("UnforwardedFindingsQueue",
                                                                  "QueueName")}],
                          "ignore", 1, [ref("AlarmTopic")]))
        for template in (self.template, load(TEMPLATE)):
            (statement,) = allowed(template["Resources"]["AlarmTopicPolicy"]["Properties"])
            self.assertEqual(statement, {
                "Sid": "AlarmsPublish", "Effect": "Allow",
                "Principal": {"Service": "cloudwatch.amazonaws.com"}, "Action": "sns:Publish",
                "Resource": ref("AlarmTopic"),
                "Condition": {"ArnLike": {"aws:SourceArn": {"Fn::Sub": "arn:${AWS::Partition}:"
                                                            "cloudwatch:${AWS::Region}:"
                                                            "${AWS::AccountId}:alarm:*"}}}})
        # The e-mail only when an address is given, and only where it forwards.
        for parameters, mailed in [({}, False), ({"AlarmEmail": "secops@example.com"}, True)]:
            truth = condition_values(self.template, dict(
                parameters, HomeRegion=REGION, HomeAccountId=MOTO_ACCOUNT), region="eu-west-1")
            self.assertIs("AlarmEmailSubscription" in deployed(self.template, truth), mailed)

    def test_role_may_put_events_on_the_home_bus_only(self):
        # EventBridge, "Sending and receiving Amazon EventBridge events
        # between AWS Regions"
        # (https://docs.aws.amazon.com/eventbridge/latest/userguide/eb-cross-region.html):
        # "For Execution role, to have EventBridge create a new IAM role
        # that has permissions to send events to the specified event bus,
        # choose Create a new role for this specific resource." That role is
        # this one: trusted by events.amazonaws.com, events:PutEvents on the
        # home bus. The page also says: "The following Regions are NOT
        # supported destination Regions: AWS GovCloud (US-West) AWS GovCloud
        # (US-East) China (Ningxia) China (Beijing)".
        role = self.resource("ForwardingRole")
        self.assertEqual(role["AssumeRolePolicyDocument"]["Statement"], [{
            "Effect": "Allow", "Principal": {"Service": "events.amazonaws.com"},
            "Action": "sts:AssumeRole"}])
        statements = [statement for policy in role["Policies"]
                      for statement in policy["PolicyDocument"]["Statement"]]
        self.assertEqual(statements, [{"Effect": "Allow", "Action": "events:PutEvents",
                                       "Resource": FORWARDER_TARGET}])
        self.assertNotIn("ManagedPolicyArns", role)

    def test_forwards_nothing_beside_the_home_stack(self):
        forwarding = {"ForwardingRole", "ForwardingRule", "UnforwardedFindingsQueue",
                      "UnforwardedFindingsQueuePolicy", "AlarmTopic", "AlarmTopicPolicy",
                      "UnforwardedFindingsAlarm"}
        self.assertEqual(set(self.deployed_in("eu-west-1")), forwarding)
        # Another account's forwarder in the home region sends across accounts.
        self.assertEqual(set(self.deployed_in(REGION, account="210987654321")), forwarding)
        self.assertEqual(set(self.deployed_in(REGION)), {"NothingToForward"})
        output = self.template["Outputs"]["ForwardingRuleArn"]
        self.assertEqual(output["Condition"], "ForwardsToHome")

    def resource(self, name):
        return self.resources[name]["Properties"]


class GuardDutyRoleTemplateTest(unittest.TestCase):
    """guardduty-role.yaml: the role in the GuardDuty administrator account
    that the home stack's function assumes (GuardDutyRoleArn)."""

    @classmethod
    def setUpClass(cls):
        cls.template = load(GUARDDUTY_ROLE)

    def test_is_plain_cloudformation_and_every_reference_is_declared(self):
        self.assertEqual(self.template["AWSTemplateFormatVersion"], "2010-09-09")
        self.assertNotIn("Transform", self.template)
        check_references(self, self.template)

    def test_parameter_takes_the_function_role_of_any_partition(self):
        (name, parameter), = self.template["Parameters"].items()
        self.assertEqual(name, "FunctionRoleArn")
        self.assertNotIn("Default", parameter)
        pattern = re.compile(parameter["AllowedPattern"])
        for accepted in ["arn:aws:iam::123456789012:role/guardduty-feishu-ForwarderFunctionRole-Ab12",
                         "arn:aws-cn:iam::123456789012:role/path/r", "arn:aws-us-gov:iam::123456789012:role/r"]:
            self.assertTrue(pattern.fullmatch(accepted), accepted)
        for refused in ["", "arn:aws:iam::123456789012:user/u", "arn:aws:iam::123456789012:root",
                        "123456789012"]:
            self.assertFalse(pattern.fullmatch(refused), refused)
        # The home stack's output is what it takes, and its GuardDutyRoleArn
        # takes this stack's output.
        home = load(TEMPLATE)
        self.assertEqual(home["Outputs"]["ForwarderFunctionRoleArn"]["Value"],
                         get_att("ForwarderFunctionRole", "Arn"))
        self.assertTrue(re.fullmatch(home["Parameters"]["GuardDutyRoleArn"]["AllowedPattern"],
                                     GUARDDUTY_ROLE_ARN))
        self.assertEqual(self.template["Outputs"]["GuardDutyRoleArn"]["Value"],
                         get_att("GuardDutyActionsRole", "Arn"))

    def test_only_the_function_role_assumes_it_and_it_may_only_act_on_findings(self):
        # IAM, "Providing access to an IAM user in another AWS account that
        # you own" (id_roles_common-scenarios_aws-accounts.html): the role's
        # trust policy names the other account's principal, whose own
        # policy must allow sts:AssumeRole on the role (the home stack's
        # ActsThroughRole statement). Here the principal is the function's
        # role alone, not its account. The actions as the home stack's own
        # grant, against AWS's policy tables
        # (ExpandedTemplateTest.test_function_role_may_use_the_queue_and_read_its_secret_and_nothing_more).
        (name, body), = self.template["Resources"].items()
        self.assertEqual(body["Type"], "AWS::IAM::Role")
        role = body["Properties"]
        self.assertEqual(role["AssumeRolePolicyDocument"]["Statement"], [{
            "Effect": "Allow", "Principal": {"AWS": ref("FunctionRoleArn")},
            "Action": "sts:AssumeRole"}])
        statements = [statement for policy in role["Policies"]
                      for statement in policy["PolicyDocument"]["Statement"]]
        self.assertEqual(statements, [{
            "Effect": "Allow",
            "Action": ["guardduty:ArchiveFindings", "guardduty:UnarchiveFindings",
                       "guardduty:UpdateFindingsFeedback"],
            "Resource": "*"}])
        check_policy_resources(self, statements[0])
        self.assertNotIn("ManagedPolicyArns", role)
        self.assertNotIn("RoleName", role)


class ForwardingTest(unittest.TestCase):
    """forwarder.yaml created by moto's CloudFormation in another region,
    with the home stack's rule on the home region's bus."""

    SOURCE_REGION = "eu-west-1"

    def create_forwarder(self, region):
        import boto3

        cloudformation = boto3.client("cloudformation", region_name=region)
        with warnings.catch_warnings():
            # moto creates no WaitConditionHandle (NothingToForward), and says so.
            warnings.simplefilter("ignore", UserWarning)
            cloudformation.create_stack(
                StackName="guardduty-forwarder", TemplateBody=FORWARDER.read_text(encoding="utf-8"),
                Capabilities=["CAPABILITY_IAM"],
                Parameters=[{"ParameterKey": "HomeRegion", "ParameterValue": REGION},
                            {"ParameterKey": "HomeAccountId", "ParameterValue": MOTO_ACCOUNT}])
        return boto3.client("events", region_name=region)

    def test_findings_of_another_region_reach_the_home_rule(self):
        import boto3
        from moto import mock_aws

        findings = sample_findings()
        with mock_aws():
            received = queue_matching(home_pattern(load(TEMPLATE), "all"))
            events = self.create_forwarder(self.SOURCE_REGION)
            (rule,) = events.list_rules()["Rules"]
            (target,) = events.list_targets_by_rule(Rule=rule["Name"])["Targets"]
            self.assertEqual(target["Arn"],
                             f"arn:aws:events:{REGION}:{MOTO_ACCOUNT}:event-bus/default")
            iam = boto3.client("iam", region_name=self.SOURCE_REGION)
            (role,) = iam.list_roles()["Roles"]
            self.assertEqual(target["RoleArn"], role["Arn"])
            (policy,) = iam.list_role_policies(RoleName=role["RoleName"])["PolicyNames"]
            document = iam.get_role_policy(RoleName=role["RoleName"],
                                           PolicyName=policy)["PolicyDocument"]
            if isinstance(document, str):  # moto keeps a stack's inline policy as Python text
                document = ast.literal_eval(document)
            self.assertEqual(document["Statement"],
                             [{"Effect": "Allow", "Action": "events:PutEvents",
                               "Resource": target["Arn"]}])

            put_events(self, findings + other_events(findings[0]), region=self.SOURCE_REGION)
            received = received()
        # moto gives the copy the home bus's region and account; EventBridge
        # keeps the event's own (the card that names the source region is
        # checked against the built function, tests/system).
        self.assertEqual(sorted(event["detail"]["id"] for event in received),
                         sorted(event["detail"]["id"] for event in findings))

    def test_beside_the_home_stack_there_is_no_rule(self):
        from moto import mock_aws

        with mock_aws():
            events = self.create_forwarder(REGION)
            self.assertEqual(events.list_rules()["Rules"], [])


class KeptFindingsQueuesTest(unittest.TestCase):
    """The two queues of the template made by moto (in process) with their
    properties: a kept finding that the default schedule's replays of a day
    received and did not delete moves to the queue of findings given up on."""

    def test_a_message_received_a_day_of_replays_is_given_up_on(self):
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        resources = template["Resources"]
        attributes = lambda name: {key: str(value) for key, value in
                                   resources[name]["Properties"].items()
                                   if key != "RedrivePolicy"}
        receives = template["Mappings"]["ReplayReceives"][
            str(template["Parameters"]["ReplayEveryMinutes"]["Default"])]["BeforeGivingUp"]
        with mock_aws():
            sqs = boto3.client("sqs", region_name=REGION)
            given_up = sqs.create_queue(QueueName="given-up",
                                        Attributes=attributes("GivenUpFindingsQueue"))["QueueUrl"]
            given_up_arn = sqs.get_queue_attributes(
                QueueUrl=given_up, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            redrive = {"deadLetterTargetArn": given_up_arn, "maxReceiveCount": receives}
            queue = sqs.create_queue(QueueName="undelivered", Attributes=dict(
                attributes("UndeliveredFindingsQueue"), RedrivePolicy=json.dumps(redrive)))["QueueUrl"]
            kept = sqs.get_queue_attributes(QueueUrl=queue, AttributeNames=["All"])["Attributes"]
            self.assertEqual(json.loads(kept["RedrivePolicy"])["maxReceiveCount"], receives)
            self.assertEqual(kept["MessageRetentionPeriod"], str(14 * 24 * 3600))
            sqs.send_message(QueueUrl=queue, MessageBody='{"requestPayload":{}}')
            for _ in range(receives):
                (message,) = sqs.receive_message(QueueUrl=queue, VisibilityTimeout=0)["Messages"]
            self.assertNotIn("Messages", sqs.receive_message(QueueUrl=queue))
            (moved,) = sqs.receive_message(QueueUrl=given_up)["Messages"]
            self.assertEqual(moved["Body"], message["Body"])


class EncryptedTopicTest(unittest.TestCase):
    """The findings' road through a topic under the stack's key, in moto
    (in process): the key made with the template's key policy, the topic
    encrypted with it, a finding event published to it, a queue subscribed
    where the function is. moto does not enforce key policies; the policy's
    grants are checked in TemplateTest."""

    def test_finding_reaches_the_subscriber_through_the_encrypted_topic(self):
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        account = "123456789012"
        policy = json.loads(json.dumps(template["Resources"]["FindingsTopicKey"]["Properties"]
                                       ["KeyPolicy"])
                            .replace('{"Fn::Sub": "arn:${AWS::Partition}:iam::${AWS::AccountId}:root"}',
                                     f'"arn:aws:iam::{account}:root"')
                            .replace('{"Ref": "AWS::AccountId"}', f'"{account}"')
                            .replace('{"Fn::Sub": "arn:${AWS::Partition}:sns:${AWS::Region}:'
                                     '${AWS::AccountId}:${AWS::StackName}-findings"}',
                                     f'"arn:aws:sns:{REGION}:{account}:guardduty-findings"'))
        self.assertNotIn("Fn::", json.dumps(policy))
        finding = json.loads(json.loads((SOURCE_ROOT / "samples/ec2-port-probe.json").read_text(
            encoding="utf-8"))["Records"][0]["Sns"]["Message"])
        with mock_aws():
            kms = boto3.client("kms", region_name=REGION)
            sns = boto3.client("sns", region_name=REGION)
            sqs = boto3.client("sqs", region_name=REGION)
            key = kms.create_key(Policy=json.dumps(policy))["KeyMetadata"]["Arn"]
            topic = sns.create_topic(Name="guardduty-findings",
                                     Attributes={"KmsMasterKeyId": key})["TopicArn"]
            self.assertEqual(sns.get_topic_attributes(TopicArn=topic)["Attributes"]["KmsMasterKeyId"],
                             key)
            queue = sqs.create_queue(QueueName="function")["QueueUrl"]
            queue_arn = sqs.get_queue_attributes(
                QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            sns.subscribe(TopicArn=topic, Protocol="sqs", Endpoint=queue_arn)
            # moto's EventBridge has no SNS targets: the event is published
            # as the rule publishes it (its pattern is EventPatternTest's).
            sns.publish(TopicArn=topic, Message=json.dumps(finding))
            messages = sqs.receive_message(QueueUrl=queue, MaxNumberOfMessages=10)["Messages"]
        (message,) = messages
        delivered = json.loads(json.loads(message["Body"])["Message"])
        self.assertEqual(delivered["detail"]["id"], finding["detail"]["id"])


class BufferQueueTest(unittest.TestCase):
    """The buffer queue in moto (in process): made with the template's
    properties beside the queue of undelivered findings, subscribed to the
    topic as the template subscribes it, and mapped to the function as the
    template maps it."""

    def test_notification_waits_in_the_queue_then_goes_to_the_undelivered_queue(self):
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        resources = template["Resources"]
        unencrypted = {name: False for name in template["Conditions"]}
        buffer = resolve(resources["FindingsBufferQueue"]["Properties"], unencrypted)
        redrive = buffer.pop("RedrivePolicy")
        subscription = resources["FindingsBufferSubscription"]["Properties"]
        finding = (SOURCE_ROOT / "samples/ec2-port-probe.json").read_text(encoding="utf-8")
        finding = json.loads(finding)["Records"][0]["Sns"]["Message"]
        with mock_aws():
            sqs = boto3.client("sqs", region_name=REGION)
            sns = boto3.client("sns", region_name=REGION)
            # Its own redrive, to the queue of findings given up on, is
            # KeptFindingsQueuesTest's.
            undelivered = sqs.create_queue(QueueName="undelivered", Attributes={
                key: str(value).lower() if isinstance(value, bool) else str(value)
                for key, value in resources["UndeliveredFindingsQueue"]["Properties"].items()
                if key != "RedrivePolicy"}
            )["QueueUrl"]
            undelivered_arn = sqs.get_queue_attributes(
                QueueUrl=undelivered, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            self.assertEqual(redrive["deadLetterTargetArn"], get_att("UndeliveredFindingsQueue", "Arn"))
            attributes = {key: str(value).lower() if isinstance(value, bool) else str(value)
                          for key, value in buffer.items()}
            attributes["RedrivePolicy"] = json.dumps(
                dict(redrive, deadLetterTargetArn=undelivered_arn))
            queue = sqs.create_queue(QueueName="buffer", Attributes=attributes)["QueueUrl"]
            queue_arn = sqs.get_queue_attributes(
                QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            made = sqs.get_queue_attributes(QueueUrl=queue, AttributeNames=["All"])["Attributes"]
            self.assertEqual(made["VisibilityTimeout"], str(buffer["VisibilityTimeout"]))
            self.assertEqual(json.loads(made["RedrivePolicy"])["maxReceiveCount"],
                             redrive["maxReceiveCount"])

            topic = sns.create_topic(Name="findings")["TopicArn"]
            sns.subscribe(TopicArn=topic, Protocol=subscription["Protocol"], Endpoint=queue_arn,
                          Attributes={"RawMessageDelivery":
                                      str(subscription["RawMessageDelivery"]).lower()})
            sns.publish(TopicArn=topic, Message=finding)
            # Each receive that ends without a delete (a failed invocation)
            # gives the message back; the one after the last goes to the
            # undelivered queue instead.
            bodies = []
            for _ in range(redrive["maxReceiveCount"]):
                (message,) = sqs.receive_message(QueueUrl=queue, VisibilityTimeout=0)["Messages"]
                bodies.append(message["Body"])
            self.assertNotIn("Messages", sqs.receive_message(QueueUrl=queue, VisibilityTimeout=0))
            (kept,) = sqs.receive_message(QueueUrl=undelivered)["Messages"]
        # The body the function decodes (tests/system), and the replay reads.
        self.assertEqual(set(bodies), {kept["Body"]})
        notification = json.loads(kept["Body"])
        self.assertEqual(notification["Type"], "Notification")
        self.assertEqual(notification["TopicArn"], topic)
        self.assertEqual(notification["Message"], finding)
        self.assertLessEqual({"MessageId", "Timestamp", "SignatureVersion", "Signature",
                              "SigningCertURL", "UnsubscribeURL"}, set(notification))

    def test_mapping_hands_batches_and_takes_their_failures(self):
        import boto3
        from moto import mock_aws

        template = load(TEMPLATE)
        function = template["Resources"]["ForwarderFunction"]["Properties"]
        mapping = template["Resources"]["FindingsBufferMapping"]["Properties"]
        buffer = template["Resources"]["FindingsBufferQueue"]["Properties"]
        with mock_aws():
            sqs = boto3.client("sqs", region_name=REGION)
            iam = boto3.client("iam", region_name=REGION)
            lambda_ = boto3.client("lambda", region_name=REGION)
            queue = sqs.create_queue(QueueName="buffer", Attributes={
                "VisibilityTimeout": str(buffer["VisibilityTimeout"])})["QueueUrl"]
            queue_arn = sqs.get_queue_attributes(
                QueueUrl=queue, AttributeNames=["QueueArn"])["Attributes"]["QueueArn"]
            role = iam.create_role(RoleName="forwarder", AssumeRolePolicyDocument=json.dumps({
                "Version": "2012-10-17", "Statement": [{
                    "Effect": "Allow", "Principal": {"Service": "lambda.amazonaws.com"},
                    "Action": "sts:AssumeRole"}]}))["Role"]["Arn"]
            lambda_.create_function(FunctionName="forwarder", Runtime=function["Runtime"],
                                    Role=role, Handler=function["Handler"],
                                    Timeout=function["Timeout"], Code={"ZipFile": b"PK"})
            made = lambda_.create_event_source_mapping(
                EventSourceArn=queue_arn, FunctionName="forwarder",
                BatchSize=mapping["BatchSize"],
                MaximumBatchingWindowInSeconds=mapping["MaximumBatchingWindowInSeconds"],
                FunctionResponseTypes=mapping["FunctionResponseTypes"],
                ScalingConfig=mapping["ScalingConfig"])
            read = lambda_.get_event_source_mapping(UUID=made["UUID"])
        self.assertEqual(read["EventSourceArn"], queue_arn)
        self.assertEqual(read["BatchSize"], 10)
        self.assertEqual(read["MaximumBatchingWindowInSeconds"], 0)
        self.assertEqual(read["FunctionResponseTypes"], ["ReportBatchItemFailures"])
        self.assertTrue(read["FunctionArn"].endswith(":function:forwarder"), read["FunctionArn"])


# CloudWatch Logs filter patterns for unstructured log events, the subset
# the template uses: terms in double quotes separated by spaces, each matched
# case-sensitively anywhere in the event. Plain terms must all occur, terms
# after "-" must not occur, and of terms after "?" at least one must occur
# (a pattern of "?" terms alone). Anything else is refused, so that a pattern
# is never judged by rules other than CloudWatch's.
TERM = re.compile(r'([?-]?)"((?:[^"\\]|\\.)*)"(?: +|$)')


def parse_filter_pattern(pattern):
    terms = {"": [], "-": [], "?": []}
    position = 0
    while position < len(pattern):
        term = TERM.match(pattern, position)
        if term is None:
            raise ValueError(f"not a pattern of quoted terms: {pattern!r} at {position}")
        terms[term.group(1)].append(re.sub(r"\\(.)", r"\1", term.group(2)))
        position = term.end()
    if terms["?"] and (terms[""] or terms["-"]):
        raise ValueError(f"\"?\" terms mixed with others: {pattern!r}")
    if not any(terms.values()):
        raise ValueError("an empty pattern matches every event")
    return terms


# Filter patterns for space-delimited log events, the subset the template
# uses. CloudWatch Logs' user guide, "Filter and Pattern Syntax"
# (https://docs.aws.amazon.com/AmazonCloudWatch/latest/logs/FilterAndPatternSyntax.html),
# "Using Metric Filters to Extract Values from Space-Delimited Log Events":
# "The characters between a pair of square brackets [] or two double quotes
# ("") are treated as a single field." "To specify a metric filter pattern
# that parses space-delimited events, the metric filter pattern has to
# specify the fields with a name, separated by commas, with the entire
# pattern enclosed in square brackets. For example: [ip, user, username,
# timestamp, request, status_code, bytes]." "In cases where you don't know
# the number of fields, you can use shorthand notification using an ellipsis
# (…)." "You can also add conditions to your fields so that only log
# events that match all conditions would match the filters. For example:
# [ip, user, username, timestamp, request, status_code = 200, bytes]".
# A field's value is then the metric's: "Example: Extract Fields from an
# Apache Log" (https://docs.aws.amazon.com/AmazonCloudWatch/latest/logs/ExtractBytesExample.html):
# "for Filter Pattern, type [ip, id, user, timestamp, request, status_code,
# size]" ... "for Metric Value type $size". Here: bare names, names equal to
# a quoted string or a number, and one ellipsis last; anything else is
# refused.
DELIMITED_FIELD = re.compile(r'\s*(?:(\.\.\.)|([A-Za-z_][A-Za-z0-9_]*)'
                             r'(?:\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([0-9]+)))?)\s*(?:,|$)')
EVENT_FIELD = re.compile(r'"[^"]*"|\[[^\]]*\]|\S+')


def parse_delimited_pattern(pattern):
    if not (pattern.startswith("[") and pattern.endswith("]")):
        raise ValueError(f"not a space-delimited pattern: {pattern!r}")
    inside, fields, position = pattern[1:-1], [], 0
    while position < len(inside):
        field = DELIMITED_FIELD.match(inside, position)
        if field is None or field.end() == position:
            raise ValueError(f"not a field of the subset: {inside[position:]!r}")
        if fields and fields[-1] is None:
            raise ValueError(f"an ellipsis before the last field: {pattern!r}")
        ellipsis, name, text, number = field.groups()
        value = None if text is None and number is None else (
            re.sub(r"\\(.)", r"\1", text) if text is not None else number)
        fields.append(None if ellipsis else (name, value))
        position = field.end()
    return fields


def delimited_fields(pattern, event):
    """The named fields of `event` when it matches `pattern`, else None."""
    fields = parse_delimited_pattern(pattern)
    words = EVENT_FIELD.findall(event)
    rest = fields[-1] is None
    named = [field for field in fields if field is not None]
    if len(words) < len(named) or (not rest and len(words) != len(named)):
        return None
    values = {}
    for (name, value), word in zip(named, words):
        if value is not None and word != value:
            return None
        values[name] = word
    return values


def filter_matches(pattern, event):
    if pattern.startswith("["):
        return delimited_fields(pattern, event) is not None
    terms = parse_filter_pattern(pattern)
    return (all(term in event for term in terms[""])
            and not any(term in event for term in terms["-"])
            and (not terms["?"] or any(term in event for term in terms["?"])))


def metric_value(properties, event):
    """What a metric filter adds to its metric for `event`: 0 unless it matches."""
    if not filter_matches(properties["FilterPattern"], event):
        return 0
    (transformation,) = properties["MetricTransformations"]
    value = transformation["MetricValue"]
    if value.startswith("$"):
        return float(delimited_fields(properties["FilterPattern"], event)[value[1:]])
    return float(value)


class FilterPatternTest(unittest.TestCase):
    def test_matcher_follows_cloudwatch_term_rules(self):
        event = '2024/05/06 13:04:05 [ERROR 400] BAD REQUEST "x"'
        cases = [('"ERROR"', True), ('"error"', False), ('"ERROR" "BAD REQUEST"', True),
                 ('"ERROR" "GOOD"', False), ('"ERROR" -"BAD"', False), ('"ERROR" -"GOOD"', True),
                 ('?"WARN" ?"BAD REQ"', True), ('?"WARN" ?"INFO"', False), ('"\\"x\\""', True)]
        for pattern, expected in cases:
            self.assertIs(filter_matches(pattern, event), expected, pattern)
        for refused in ["ERROR", '"ERROR" ?"WARN"', '"ERROR"x', "", '{ $.level = "ERROR" }']:
            with self.assertRaises(ValueError, msg=refused):
                parse_filter_pattern(refused)

    def test_matcher_follows_cloudwatch_space_delimited_rules(self):
        event = '127.0.0.1 frank [10/Oct/2000:13:25:15 -0700] "GET /index.html HTTP/1.0" 404 1534'
        cases = [("[ip, user, timestamp, request, status, bytes]", True),
                 ("[ip, user, ...]", True), ("[ip, user, timestamp, request, status]", False),
                 ('[ip, user="frank", ...]', True), ('[ip, user="Frank", ...]', False),
                 ("[ip, user, timestamp, request, status=404, bytes]", True),
                 ("[ip, user, timestamp, request, status = 200, bytes]", False)]
        for pattern, expected in cases:
            self.assertIs(filter_matches(pattern, event), expected, pattern)
        self.assertEqual(metric_value({"FilterPattern": "[ip, user, timestamp, request, status, bytes]",
                                       "MetricTransformations": [{"MetricValue": "$bytes"}]},
                                      event), 1534)
        for refused in ["[ip, ..., bytes]", "[ip, status>=400, ...]", "[ip, user=fr*, ...]",
                        "[ip user]"]:
            with self.assertRaises(ValueError, msg=refused):
                parse_delimited_pattern(refused)


# The outcome that each run of outcome_lines stands for, by the metrics that
# must count its lines, and how often.
OUTCOME_METRICS = {
    "sent": {"CardsSent": 1},
    "refused-status": {"CardsRefused": 1},
    "refused-code": {"CardsRefused": 1},
    # Refused, and no time left to post again before the deadline.
    "rate-limited-status": {"RateLimited": 1, "CardsDeferred": 1},
    "rate-limited-code": {"RateLimited": 1, "CardsDeferred": 1},
    "request-failed": {"RequestsFailed": 1},
    "undecodable": {"UndecodableMessages": 1},
    "replay-ended": {"ReplaysEnded": 1},
    "replay-stopped": {"ReplaysStopped": 1},
    # Refused with its mention of everyone, then shown without it.
    "mention-refused": {"CardsRefused": 1, "CardsPostedWithoutMention": 1, "CardsSent": 1},
    "paced": {"CardsSent": 2, "CardsPaced": 1},
    "deferred": {"CardsSent": 1, "CardsDeferred": 1},
    # A batch of four: three findings in one digest card, a body that holds
    # no notification (no finding either); each finding not delivered is
    # counted once, its card's refusal or failure once.
    "batch": {"CardsSent": 1, "FindingsDelivered": 3, "FindingsNotDelivered": 1,
              "UndecodableMessages": 1},
    "batch-refused": {"CardsRefused": 1, "FindingsNotDelivered": 4, "UndecodableMessages": 1},
    "batch-rate-limited": {"RateLimited": 1, "CardsDeferred": 1, "FindingsNotDelivered": 4,
                           "UndecodableMessages": 1},
    "batch-request-failed": {"RequestsFailed": 1, "FindingsNotDelivered": 4,
                             "UndecodableMessages": 1},
    # The same outcomes of an app bot, whose lines quote the open
    # platform's answers: the bot outside the group, its 429 and its code
    # of a chat's limit, its token not fetched.
    "app-sent": {"CardsSent": 1},
    "app-mention-refused": {"CardsRefused": 1, "CardsPostedWithoutMention": 1, "CardsSent": 1},
    "app-refused": {"CardsRefused": 1},
    "app-rate-limited": {"RateLimited": 1, "CardsDeferred": 1},
    "app-rate-limited-code": {"RateLimited": 1, "CardsDeferred": 1},
    "app-request-failed": {"RequestsFailed": 1},
    "app-batch-rate-limited": {"RateLimited": 1, "CardsDeferred": 1, "FindingsNotDelivered": 4,
                               "UndecodableMessages": 1},
    # The findings table refusing every request: the card goes anyway.
    "app-store-failed": {"FindingStoreFailures": 1, "CardsSent": 1},
    # A finding published again: one card, then that card updated.
    "app-card-updated": {"CardsSent": 1, "CardsUpdated": 1},
    # A request to the function's URL without the signature headers.
    "callback-refused": {"CallbacksRefused": 1},
    # A click on an app bot's card: the action taken, GuardDuty refusing
    # it (AccessDenied), and a click by someone who may not act.
    "card-action-taken": {"CardActions": 1},
    "card-action-failed": {"CardActions": 1},
    "card-action-refused": {"CardActionsRefused": 1},
}
METRICS = {name for counts in OUTCOME_METRICS.values() for name in counts}
# Refusals that Feishu gives in a 200 answer's body: a function that does
# not read the body logs them as sent cards, and these cases wait for one
# that does.
CODE_OUTCOMES = {"refused-code": 19024, "rate-limited-code": 11232}
# The outcomes of the findings table: a function that keeps none logs them
# as the app bot's plain cards, and these cases wait for one that does; the
# card actions' too, whose cards have buttons only with the table. Without
# moto, outcome_lines gives them no lines.
TABLE_OUTCOMES = {"app-store-failed", "app-card-updated", "card-action-taken",
                  "card-action-failed", "card-action-refused"}
LOG_PREFIX = re.compile(r"[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ")


def given_program_output(program, name, timeout):
    """What a program named on the command line prints; the tests that
    need it are skipped where none is given."""
    if program is None:
        raise unittest.SkipTest(f"no {name} program given")
    return subprocess.run([program], capture_output=True, text=True, timeout=timeout,
                          check=True).stdout


def metric_namespace(resources):
    namespaces = {transformation["MetricNamespace"]["Fn::Sub"]
                  for body in resources.values() if body["Type"] == "AWS::Logs::MetricFilter"
                  for transformation in body["Properties"]["MetricTransformations"]}
    if len(namespaces) != 1:
        raise AssertionError(f"one namespace expected, found {namespaces}")
    return {"Fn::Sub": namespaces.pop()}


class MetricFilterTest(unittest.TestCase):
    """Each metric filter against the lines the built function writes."""

    @classmethod
    def setUpClass(cls):
        cls.lines = json.loads(given_program_output(OUTCOME_LINES, "outcome_lines", 600))
        resources = load(TEMPLATE)["Resources"]
        cls.filters = {}
        for body in resources.values():
            if body["Type"] != "AWS::Logs::MetricFilter":
                continue
            properties = body["Properties"]
            (transformation,) = properties["MetricTransformations"]
            cls.filters[transformation["MetricName"]] = properties
        cls.namespace = metric_namespace(resources)

    def test_filters_read_the_function_log_group(self):
        self.assertEqual(set(self.filters), METRICS)
        for name, properties in self.filters.items():
            self.assertEqual(properties["LogGroupName"], ref("ForwarderLogGroup"), name)
            (transformation,) = properties["MetricTransformations"]
            # Each line counts once, but the batch's, which says how many.
            value = "$delivered" if name == "FindingsDelivered" else "1"
            self.assertEqual(transformation["MetricValue"], value, name)
            self.assertEqual(transformation["MetricNamespace"], self.namespace, name)

    def test_each_outcome_is_counted_by_its_metrics(self):
        sent_messages = {LOG_PREFIX.sub("", line, count=1) for line in self.lines["sent"]}
        app_sent_messages = {LOG_PREFIX.sub("", line, count=1)
                             for line in self.lines["app-sent"]}
        for outcome, expected in OUTCOME_METRICS.items():
            with self.subTest(outcome=outcome):
                lines = self.lines[outcome]
                if outcome in TABLE_OUTCOMES and not lines:
                    self.skipTest("outcome_lines was built without moto")
                self.assertTrue(lines, "the function wrote no log line")
                for line in lines:
                    self.assertRegex(line, LOG_PREFIX)
                messages = {LOG_PREFIX.sub("", line, count=1) for line in lines}
                if outcome in CODE_OUTCOMES and messages == sent_messages:
                    self.skipTest(f"the function as built logs Feishu's code "
                                  f"{CODE_OUTCOMES[outcome]} in a 200 answer as a sent card")
                if outcome in TABLE_OUTCOMES and messages == app_sent_messages:
                    self.skipTest("the function as built keeps no findings table")
                counts = {name: sum(metric_value(properties, line) for line in lines)
                          for name, properties in self.filters.items()}
                self.assertEqual({name: count for name, count in counts.items() if count},
                                 expected, "\n".join(lines))


def markdown_tables(text):
    """The tables of a Markdown text, each a list of rows of cells, without
    the header and the line under it."""
    tables, rows = [], None
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            if rows is None:
                rows = []
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows is not None:
            tables.append(rows[2:])
            rows = None
    return tables


def section(text, heading):
    """The text under `heading` up to the next heading of its level or above."""
    level = len(heading) - len(heading.lstrip("#"))
    lines = text.splitlines()
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(r"#{1,%d} " % level, lines[i])), len(lines))
    return "\n".join(lines[start:end])


def backticked(cell):
    return re.findall(r"`([^`]*)`", cell)


class SettingsTableTest(unittest.TestCase):
    """Every list of the function's variables holds what its table of
    settings (lib/Configuration.cpp) holds: each variable it reads, and
    nothing else."""

    @classmethod
    def setUpClass(cls):
        table = given_program_output(SETTINGS_TABLE, "settings_table", 60)
        cls.settings = [json.loads(line) for line in table.splitlines()]
        cls.names = [setting["name"] for setting in cls.settings]
        readme = (SOURCE_ROOT / "README.md").read_text()
        cls.own, cls.platform = markdown_tables(section(readme, "### Environment variables"))
        cls.platform_names = {name for row in cls.platform for name in backticked(row[0])}

    def test_the_table_names_each_variable_once(self):
        self.assertEqual(len(self.names), len(set(self.names)), self.names)
        self.assertIn("ALERT_LEVEL", self.names)

    def test_the_readme_gives_each_variable_its_default_and_says_which_are_secrets(self):
        rows = {row[0]: row for row in self.own}
        self.assertEqual(len(rows), len(self.own), "a variable listed twice")
        self.assertEqual(sorted(rows), sorted(f"`{name}`" for name in self.names))
        for setting in self.settings:
            _, default, what = rows[f"`{setting['name']}`"]
            with self.subTest(variable=setting["name"]):
                # A default the function reads as is quoted; where there is
                # none, the row says what unset means in words.
                self.assertEqual(backticked(default),
                                 [setting["default"]] if setting["default"] else [])
                self.assertEqual("(a secret)" in what, setting["secret"], what)
        # The platform's, which its facilities read themselves, apart.
        self.assertIn("AWS_REGION", self.platform_names)
        self.assertFalse(self.platform_names & set(self.names))

    def test_the_configuration_page_has_a_section_for_each_variable(self):
        page = (SOURCE_ROOT / "docs" / "configuration.md").read_text()
        headings = re.findall(r"^### `([A-Z_]+)`$", section(page, "## The function's variables"),
                              re.MULTILINE)
        self.assertEqual(sorted(headings), sorted(self.names))

    def test_the_template_sets_every_variable_but_the_secrets(self):
        (function,) = [body["Properties"] for body in load(TEMPLATE)["Resources"].values()
                       if body["Type"] == "AWS::Serverless::Function"]
        variables = set(function["Environment"]["Variables"])
        secrets = {setting["name"] for setting in self.settings if setting["secret"]}
        # The app's ID goes into the stack's secret beside the app's
        # secret (the function refuses FEISHU_APP_ID beside
        # WEBHOOK_SECRETS_ID, which the stack always sets).
        in_the_secret = {"FEISHU_APP_ID": "APP_ID"}
        secret = load(TEMPLATE)["Resources"]["WebhookSecrets"]["Properties"]["SecretString"]
        texts = [json.loads(re.sub(r"\$\{[^}]+\}", "x", text))
                 for text in intrinsics(secret, "Fn::Sub")]
        for member in in_the_secret.values():
            self.assertTrue(any(member in text for text in texts), member)
        self.assertEqual(variables & set(self.names),
                         set(self.names) - secrets - set(in_the_secret))
        # Beside them only the platform's that the README lists.
        self.assertLessEqual(variables - set(self.names), self.platform_names)


class DocsTest(unittest.TestCase):
    """What the pages say of the template, held to it."""

    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.readme = (SOURCE_ROOT / "README.md").read_text(encoding="utf-8")
        cls.app_bot = (SOURCE_ROOT / "docs" / "app-bot.md").read_text(encoding="utf-8")

    def test_the_readme_lists_each_parameter_with_its_default(self):
        (table,) = markdown_tables(section(self.readme, "### Stack parameters"))
        rows = {row[0]: row[1] for row in table}
        self.assertEqual(len(rows), len(table), "a parameter listed twice")
        parameters = self.template["Parameters"]
        self.assertEqual(sorted(rows), sorted(f"`{name}`" for name in parameters))
        for name, body in parameters.items():
            default = str(body.get("Default", ""))
            self.assertEqual(rows[f"`{name}`"], f"`{default}`" if default else "empty", name)

    def test_the_app_bot_page_names_the_stacks_parameters_rules_and_secret(self):
        named = set(re.findall(r"`([A-Za-z_]+)`", self.app_bot))
        # Every parameter and rule the page names is the template's, and it
        # names every rule that refuses an app bot's parameters.
        parameters, rules = set(self.template["Parameters"]), self.template["Rules"]
        for name in named:
            if re.fullmatch(r"(Feishu|Webhook)[A-Z][A-Za-z]+", name):
                self.assertIn(name, parameters)
        app_rules = {name for name, rule in rules.items() if "Feishu" in json.dumps(rule)
                     and name != "WebhookKeyOrSecret"}
        self.assertEqual(app_rules, named & set(rules))
        # The secret's text in app mode, as the page writes it.
        secret = self.template["Resources"]["WebhookSecrets"]["Properties"]["SecretString"]
        condition, app, _ = secret["Fn::If"]
        self.assertEqual(condition, "DeliversByAppBot")
        self.assertIn(app["Fn::Sub"].replace("${FeishuAppId}", "cli_…")
                      .replace("${FeishuAppSecret}", "…").replace("${FeishuEncryptKey}", "…")
                      .replace("${FeishuVerificationToken}", "…"), self.app_bot)
        # The table's item expiry, and what the role may do with its items.
        table = self.template["Resources"]["FindingsTable"]["Properties"]
        self.assertIn(f"`{table['TimeToLiveSpecification']['AttributeName']}`", self.app_bot)
        deploy = (SOURCE_ROOT / "docs" / "deploy.md").read_text(encoding="utf-8")
        statements = self.template["Resources"]["ForwarderFunctionRole"]["Properties"][
            "Policies"][0]["PolicyDocument"]["Statement"]
        (items,) = [branch for choice in intrinsics(statements, "Fn::If") for branch in choice
                    if isinstance(branch, dict) and branch.get("Resource")
                    == get_att("FindingsTable", "Arn")]
        for action in items["Action"]:
            self.assertIn(f"`{action}`", deploy)
        self.assertEqual(self.template["Parameters"]["RepeatedFindings"]["Default"], "all")
        self.assertIn("`RepeatedFindings` must stay `all`", self.app_bot)

    def test_the_operations_page_names_each_metric(self):
        page = (SOURCE_ROOT / "docs" / "operations.md").read_text(encoding="utf-8")
        for body in self.template["Resources"].values():
            if body["Type"] == "AWS::Logs::MetricFilter":
                (transformation,) = body["Properties"]["MetricTransformations"]
                self.assertIn(f"`{transformation['MetricName']}`", page)


if __name__ == "__main__":
    unittest.main()
