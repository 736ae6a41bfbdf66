"""Checks the stack template: the resources an operator deploys, and the
links between them that make a GuardDuty finding reach the function.

    /usr/bin/python3 template_test.py TEMPLATE

The template is read with CloudFormation's short-form tags (!Ref, !GetAtt,
!Sub, ...) turned into their long forms, as CloudFormation reads them.
"""

import pathlib
import re
import sys
import unittest

import yaml

TEMPLATE = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "template.yaml")
SOURCE_ROOT = TEMPLATE.resolve().parent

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
for tag in ["And", "Base64", "Cidr", "Equals", "FindInMap", "GetAtt", "GetAZs", "If",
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


def exchange_bound_seconds():
    """The HTTPS client's bound on one whole webhook exchange."""
    source = (SOURCE_ROOT / "platform/https/https_module.cpp").read_text(encoding="utf-8")
    found = re.search(r"kExchangeTimeout\{([0-9']+)\}", source)
    if found is None:
        raise AssertionError("kExchangeTimeout not found in platform/https/https_module.cpp")
    return int(found.group(1).replace("'", "")) / 1000


class TemplateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = load(TEMPLATE)
        cls.parameters = cls.template["Parameters"]
        cls.resources = cls.template["Resources"]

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
        self.assertIs(self.parameters["WebhookKey"].get("NoEcho"), True)
        self.assertNotIn("Default", self.parameters["WebhookKey"])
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

    def test_timeout_outlives_the_webhook_exchange(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertGreater(function["Timeout"], exchange_bound_seconds())
        self.assertLessEqual(function["Timeout"], 900)  # Lambda's ceiling

    def test_configuration_comes_from_the_parameters(self):
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["Environment"]["Variables"],
                         {"WEBHOOK_KEY": ref("WebhookKey"), "WEBHOOK_SECRET": ref("WebhookSecret"),
                          "WEBHOOK_HOST": ref("WebhookHost"), "ALERT_LEVEL": ref("AlertLevel")})
        # The key and the secret go nowhere else, an output least of all.
        elsewhere = dict(self.template, Resources={
            name: body for name, body in self.resources.items()
            if body["Type"] != "AWS::Serverless::Function"})
        for secret in ["WebhookKey", "WebhookSecret"]:
            self.assertNotIn(secret, list(intrinsics(elsewhere, "Ref")))

    def test_rule_sends_guardduty_findings_to_the_topic(self):
        topic, _ = self.only_resource("AWS::SNS::Topic")
        _, rule = self.only_resource("AWS::Events::Rule")
        self.assertEqual(rule["EventPattern"],
                         {"source": ["aws.guardduty"], "detail-type": ["GuardDuty Finding"]})
        self.assertEqual(rule.get("State", "ENABLED"), "ENABLED")
        self.assertEqual([target["Arn"] for target in rule["Targets"]], [ref(topic)])

    def test_topic_policy_lets_only_the_rule_publish(self):
        topic, _ = self.only_resource("AWS::SNS::Topic")
        rule, _ = self.only_resource("AWS::Events::Rule")
        _, policy = self.only_resource("AWS::SNS::TopicPolicy")
        self.assertEqual(policy["Topics"], [ref(topic)])
        statements = policy["PolicyDocument"]["Statement"]
        self.assertEqual(len(statements), 1)
        statement = statements[0]
        self.assertEqual(statement["Effect"], "Allow")
        self.assertEqual(statement["Principal"], {"Service": "events.amazonaws.com"})
        self.assertEqual(statement["Action"], "sns:Publish")
        self.assertEqual(statement["Resource"], ref(topic))
        self.assertEqual(statement["Condition"],
                         {"ArnEquals": {"aws:SourceArn": get_att(rule, "Arn")}})

    def test_function_is_subscribed_to_the_topic(self):
        # SAM's SNS event source makes the subscription and the permission
        # that lets SNS invoke the function.
        topic, _ = self.only_resource("AWS::SNS::Topic")
        _, function = self.only_resource("AWS::Serverless::Function")
        events = list(function["Events"].values())
        self.assertEqual(events, [{"Type": "SNS", "Properties": {"Topic": ref(topic)}}])

    def test_logs_are_kept_for_a_bounded_time(self):
        group, properties = self.only_resource("AWS::Logs::LogGroup")
        self.assertEqual(properties["RetentionInDays"], ref("LogRetentionInDays"))
        self.assertIn(30, self.parameters["LogRetentionInDays"]["AllowedValues"])
        _, function = self.only_resource("AWS::Serverless::Function")
        self.assertEqual(function["LoggingConfig"]["LogGroup"], ref(group))

    def test_every_reference_names_something_declared(self):
        declared = set(self.parameters) | set(self.resources) | PSEUDO_PARAMETERS
        for name in intrinsics(self.template, "Ref"):
            self.assertIn(name, declared)
        for resource, _ in intrinsics(self.template, "Fn::GetAtt"):
            self.assertIn(resource, self.resources)


if __name__ == "__main__":
    unittest.main()
